/*
 * Builds the two crypto pieces of the link-key handshake: a byte digest of a text through Poco's
 * DigestEngine, and a WQEncryptionImpl cipher object handed back as IWQEncryption. It holds no
 * state, so one shared instance serves every caller.
 */
#include "wq/device/private/WQCryptoHelper.h"

#include "wq/device/private/WQEncryptionImpl.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestStream.h>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{

WQCryptoHelper& WQCryptoHelper::instance()
{
    static WQCryptoHelper helper;
    return helper;
}

std::vector<std::uint8_t> WQCryptoHelper::digest(const std::string& text, const std::string& digestName) const
{
    Poco::Crypto::DigestEngine engine(digestName);
    Poco::DigestOutputStream stream(engine);
    stream << text;
    // The flush pushes any bytes still buffered in the stream into the engine; without it the
    // digest could miss the tail of the text.
    stream.flush();
    const Poco::DigestEngine::Digest& result = engine.digest();
    return std::vector<std::uint8_t>(result.begin(), result.end());
}

std::unique_ptr<IWQEncryption> WQCryptoHelper::createEncryption(const std::string& key,
                                                                const std::string& cipherName) const
{
    return std::unique_ptr<IWQEncryption>(new WQEncryptionImpl(key, cipherName));
}

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
