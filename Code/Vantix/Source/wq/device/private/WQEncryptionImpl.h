// AES in ECB mode over Poco Crypto, with padding off and random fill bytes.
#pragma once

#include "wq/socket/IWQEncryption.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CryptoTransform.h>

#include <mutex>

#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{

/// The key is the bytes of the key text as they stand (32 ASCII characters for
/// "aes-256-ecb"). A plaintext is filled up to a whole number of blocks with
/// bytes from rand(); decryption keeps the fill. One object serves encrypt and
/// decrypt on different threads at the same time: it keeps one encrypting and
/// one decrypting transform (context and key schedule made once), each used
/// under its own lock. A new key is a new object.
class WQEncryptionImpl : public IWQEncryption
{
public:
    /// Throws Poco::AssertionViolationException when the key text does not have
    /// exactly the cipher's key size, and Poco's exceptions for an unknown
    /// cipher name. Seeds rand() with the current time.
    WQEncryptionImpl(const std::string& key, const std::string& cipherName);
    ~WQEncryptionImpl() override;

    std::vector<std::uint8_t> encrypt(const std::vector<std::uint8_t>& plaintext) override;
    std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& ciphertext) override;

private:
    Poco::Crypto::Cipher::Ptr mCipher;
    std::mutex mEncryptLock;
    Poco::Crypto::CryptoTransform::Ptr mEncryptor;
    std::mutex mDecryptLock;
    Poco::Crypto::CryptoTransform::Ptr mDecryptor;
};

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
