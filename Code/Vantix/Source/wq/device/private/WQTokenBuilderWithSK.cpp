#include "wq/device/private/WQTokenBuilderWithSK.h"

#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/private/WQCryptoHelper.h"
#include "wq/device/private/WQTokenImpl.h"
#include "wq/socket/bluetooth/WQLESocketEncryption.h"
#include <trevalk/Log.h>

#include <Poco/Environment.h>

#include "winbase_mem.h"

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
const char* const kCipherName = "aes-256-ecb";
const char* const kDigestName = "MD5";

/// The stored and the new link key texts of one handshake; wiped however the
/// handshake ends, so no copy of a key outlives it in freed memory.
struct LinkKeyTexts
{
    std::string stored;
    std::string fresh;

    ~LinkKeyTexts()
    {
        for (std::string* key : {&stored, &fresh})
            SecureZeroMemory(key->data(), key->size());
    }
};
} // namespace

std::int64_t tokenClockTime(std::time_t t)
{
    // The broken-down UTC time carries no daylight-saving flag, so mktime reads
    // it as local standard time: the difference is the standard offset.
    std::tm local{};
    std::tm utc{};
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    return 2 * static_cast<std::int64_t>(std::mktime(&local)) - static_cast<std::int64_t>(std::mktime(&utc));
}

namespace Encrypt
{

WQTokenBuilderWithSK::WQTokenBuilderWithSK(WQTokenPeripheralImpl* peripheral,
                                           WQTokenManagerDelegate* delegate)
    : mLogger("trevalk.Smartcard.Reader.WQTokenBuilderWithSK"), mPeripheral(peripheral), mDelegate(delegate)
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::Vantix::Encrypt::WQTokenBuilderWithSK::WQTokenBuilderWithSK");
}

WQTokenBuilderWithSK::~WQTokenBuilderWithSK()
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::Vantix::Encrypt::WQTokenBuilderWithSK::~WQTokenBuilderWithSK");
}

std::unique_ptr<IWQToken> WQTokenBuilderWithSK::createToken()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Encrypt::WQTokenBuilderWithSK::createToken");
    // The result line shows whether a token came out, never a key.
    std::unique_ptr<IWQToken> token = handshake();
    TREVALK_LOG_RETURN(mLogger, "std::unique_ptr<IWQToken>", token);
    return token;
}

std::unique_ptr<IWQToken> WQTokenBuilderWithSK::handshake()
{
    auto socket = std::make_shared<Bluetooth::WQLESocketEncryption>(*mPeripheral);
    if (!socket->open())
    {
        TREVALK_LOG(mLogger, 3, "Can't open device ( " + mPeripheral->devicePath() + " )");
        return nullptr;
    }
    auto token = std::make_unique<WQTokenImpl>(socket);

    LinkKeyTexts keys;
    std::string& key = keys.stored;
    if (mDelegate)
        mDelegate->willLoadSK(*mPeripheral, key);

    WQCryptoHelper& crypto = WQCryptoHelper::instance();
    try
    {
        token->initSecureSession(crypto.digest(key, kDigestName), Poco::Environment::nodeName());
        socket->setEncryption(crypto.createEncryption(key, kCipherName));
        return token;
    }
    catch (const IWQToken::Exception& e)
    {
        if (e.getStatusCode() != kStatusInvalidSessionKey)
        {
            TREVALK_LOG(mLogger, 3, std::string("Error initialize secure session ( ") + e.what() + " )");
            return nullptr;
        }
    }
    catch (const WQCommunicationException& e)
    {
        TREVALK_LOG(mLogger, 3, std::string("Error communication  ( ") + e.what() + " )");
        return nullptr;
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, 3, std::string("Unknown error ( ") + e.what() + " )");
        return nullptr;
    }

    // The token refused the stored key: it expects the key derived from the
    // session key it displays.
    std::string& newKey = keys.fresh;
    if (mDelegate && !mDelegate->willSyncSK(*mPeripheral, newKey))
        return nullptr;

    int status = kSessionKeyConfirmed;
    try
    {
        socket->setEncryption(crypto.createEncryption(newKey, kCipherName));
        token->setTime(tokenClockTime(std::time(nullptr)));
    }
    catch (const IWQToken::Exception&)
    {
        // Any answer under the new key, an error status included, confirms it.
    }
    catch (const WQCommunicationException&)
    {
        TREVALK_LOG(mLogger, 3, "Error! Session key has not been confirmed by the token.");
        status = kSessionKeyNotConfirmed;
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, 3, std::string("Wrong format of the session key. ( ") + e.what() + " )");
        status = kSessionKeyWrongFormat;
    }
    if (mDelegate)
        mDelegate->didConfirmSyncSK(*mPeripheral, status);
    if (status != kSessionKeyConfirmed)
        return nullptr;
    return token;
}

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
