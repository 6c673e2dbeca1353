#include "wq/device/private/WQEncryptionImpl.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/CryptoTransform.h>
#include <Poco/Exception.h>

#include "winbase_mem.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{

namespace
{
/// Runs the transform over size bytes at data in one call (the whole message
/// is at hand: no stream, no intermediate buffer).
std::vector<std::uint8_t> transformAll(Poco::Crypto::CryptoTransform& transform, const std::uint8_t* data,
                                       std::size_t size)
{
    std::vector<std::uint8_t> out(size + transform.blockSize());
    const auto capacity = static_cast<std::streamsize>(out.size());
    std::streamsize written =
        transform.transform(data, static_cast<std::streamsize>(size), out.data(), capacity);
    written += transform.finalize(out.data() + written, capacity - written);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

/// Runs a kept transform over whole blocks. Without padding, ECB gives back
/// every whole block at once and holds nothing over, so the transform is left
/// as it was before and serves the next message without a new context or key
/// schedule; it is never finalised.
std::vector<std::uint8_t> transformBlocks(Poco::Crypto::CryptoTransform& transform, const std::uint8_t* data,
                                          std::size_t size)
{
    std::vector<std::uint8_t> out(size + transform.blockSize());
    const std::streamsize written = transform.transform(data, static_cast<std::streamsize>(size), out.data(),
                                                        static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Poco::Crypto::CryptoTransform::Ptr unpadded(Poco::Crypto::CryptoTransform::Ptr transform)
{
    transform->setPadding(0);
    return transform;
}
} // namespace

IWQEncryption::~IWQEncryption() {}

WQEncryptionImpl::WQEncryptionImpl(const std::string& key, const std::string& cipherName)
{
    Poco::Crypto::CipherKey cipherKey(cipherName);
    // Poco checks the key size only with an assertion; a key of the wrong size
    // must never reach the cipher, so the size is checked here first. The
    // message names the sizes only, never the key.
    if (key.size() != static_cast<std::size_t>(cipherKey.keySize()))
        throw Poco::AssertionViolationException("key size of " + cipherName + " is " +
                                                std::to_string(cipherKey.keySize()) +
                                                " bytes, the key text has " + std::to_string(key.size()));
    // The copy handed to Poco is wiped at once; no key bytes stay behind in freed memory.
    Poco::Crypto::CipherKey::ByteVec keyBytes(key.begin(), key.end());
    cipherKey.setKey(keyBytes);
    SecureZeroMemory(keyBytes.data(), keyBytes.size());
    mCipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey);
    mEncryptor = unpadded(mCipher->createEncryptor());
    mDecryptor = unpadded(mCipher->createDecryptor());
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

WQEncryptionImpl::~WQEncryptionImpl() {}

std::vector<std::uint8_t> WQEncryptionImpl::encrypt(const std::vector<std::uint8_t>& plaintext)
{
    if (plaintext.empty())
        return {};
    std::lock_guard<std::mutex> lock(mEncryptLock);
    try
    {
        const std::size_t block = mEncryptor->blockSize();
        if (plaintext.size() % block == 0)
            return transformBlocks(*mEncryptor, plaintext.data(), plaintext.size());
        std::vector<std::uint8_t> filled(plaintext);
        while (filled.size() % block != 0)
            filled.push_back(static_cast<std::uint8_t>(std::rand() & 0xFF));
        return transformBlocks(*mEncryptor, filled.data(), filled.size());
    }
    catch (const Poco::IOException& e)
    {
        std::cerr << "Failed encrypt data ( " << e.what() << " )" << std::endl;
        // A transform that failed half-way is not trusted with the next message.
        mEncryptor = unpadded(mCipher->createEncryptor());
        return {};
    }
}

std::vector<std::uint8_t> WQEncryptionImpl::decrypt(const std::vector<std::uint8_t>& ciphertext)
{
    if (ciphertext.empty())
        return {};
    try
    {
        if (ciphertext.size() % mDecryptor->blockSize() != 0)
        {
            // Refused when it is finalised; a transform of its own leaves the
            // kept one untouched.
            Poco::Crypto::CryptoTransform::Ptr decryptor = unpadded(mCipher->createDecryptor());
            return transformAll(*decryptor, ciphertext.data(), ciphertext.size());
        }
        std::lock_guard<std::mutex> lock(mDecryptLock);
        try
        {
            return transformBlocks(*mDecryptor, ciphertext.data(), ciphertext.size());
        }
        catch (const Poco::IOException&)
        {
            mDecryptor = unpadded(mCipher->createDecryptor());
            throw;
        }
    }
    catch (const Poco::IOException& e)
    {
        std::cerr << "Failed decrypt data ( " << e.what() << " )" << std::endl;
        return {};
    }
}

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
