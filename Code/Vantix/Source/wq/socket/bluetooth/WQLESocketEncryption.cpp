#include "wq/socket/bluetooth/WQLESocketEncryption.h"

#include "wq/socket/IWQEncryption.h"
#include <trevalk/Log.h>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{

WQLESocketEncryption::WQLESocketEncryption(WQTokenPeripheralImpl& peripheral) : WQLESocketToken(peripheral) {}

WQLESocketEncryption::~WQLESocketEncryption()
{
    // Before the cipher goes: a notification being decrypted finishes first,
    // and none arrives afterwards.
    stopListening();
}

std::shared_ptr<Encrypt::IWQEncryption> WQLESocketEncryption::cipher()
{
    std::lock_guard<std::mutex> receiving(mReceiveLock);
    return mEncryption;
}

void WQLESocketEncryption::setEncryption(std::unique_ptr<Encrypt::IWQEncryption> encryption)
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketEncryption::setEncryption");
    std::shared_ptr<Encrypt::IWQEncryption> previous(std::move(encryption));
    {
        std::lock_guard<std::mutex> receiving(mReceiveLock);
        mEncryption.swap(previous);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

bool WQLESocketEncryption::send(const Bytes& message)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketEncryption::send");
    const std::shared_ptr<Encrypt::IWQEncryption> encryption = cipher();
    if (!encryption)
        TREVALK_RETURN(mLogger, "bool", WQLESocketToken::send(message));

    Bytes encrypted;
    try
    {
        encrypted = encryption->encrypt(message);
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, 3, "Error encrypt message" + trevalk::currentExceptionSuffix());
        TREVALK_LOG_RETURN(mLogger, "bool", false);
        return false;
    }
    // An empty ciphertext would go out as an empty message, which the token
    // never answers: the caller would wait for nothing (for ever in transmit).
    if (encrypted.empty() && !message.empty())
    {
        TREVALK_LOG(mLogger, 3, "Error encrypt message");
        TREVALK_LOG_RETURN(mLogger, "bool", false);
        return false;
    }
    TREVALK_RETURN(mLogger, "bool", WQLESocketToken::send(encrypted));
}

void WQLESocketEncryption::deliver(const Bytes& message)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketEncryption::deliver");
    const std::shared_ptr<Encrypt::IWQEncryption> encryption = cipher();
    if (!encryption)
    {
        WQLESocketToken::deliver(message);
        return;
    }
    WQLESocketToken::deliver(encryption->decrypt(message));
}

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
