// Digest and cipher construction for the session-key handshake.
#pragma once

#include "wq/socket/IWQEncryption.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{

/// Stateless; one process-wide instance.
class WQCryptoHelper
{
public:
    static WQCryptoHelper& instance();

    /// The digest of the text's bytes with the named Poco::Crypto::DigestEngine
    /// algorithm ("MD5": 16 bytes). Poco's exceptions pass for an unknown name.
    std::vector<std::uint8_t> digest(const std::string& text, const std::string& digestName) const;

    /// A new WQEncryptionImpl for the key text and cipher name; the caller owns
    /// it. The constructor's exceptions pass through.
    std::unique_ptr<IWQEncryption> createEncryption(const std::string& key,
                                                    const std::string& cipherName) const;

private:
    WQCryptoHelper() = default;
};

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
