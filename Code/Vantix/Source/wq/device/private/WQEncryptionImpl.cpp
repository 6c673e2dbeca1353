#include "wq/device/private/WQEncryptionImpl.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/CryptoStream.h>
#include <Poco/Exception.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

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
const std::streamsize kStreamBuffer = 8192;

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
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
                                                std::to_string(cipherKey.keySize()) + " bytes, the key text has " +
                                                std::to_string(key.size()));
    // The copy handed to Poco is wiped at once; no key bytes stay behind in freed memory.
    Poco::Crypto::CipherKey::ByteVec keyBytes(key.begin(), key.end());
    cipherKey.setKey(keyBytes);
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    mCipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

WQEncryptionImpl::~WQEncryptionImpl() {}

std::vector<std::uint8_t> WQEncryptionImpl::encrypt(const std::vector<std::uint8_t>& plaintext)
{
    if (plaintext.empty())
        return {};
    try
    {
        Poco::Crypto::CryptoTransform::Ptr encryptor = mCipher->createEncryptor();
        encryptor->setPadding(0);
        const std::size_t block = encryptor->blockSize();
        std::ostringstream sink;
        Poco::Crypto::CryptoOutputStream stream(sink, encryptor, kStreamBuffer);
        stream.write(reinterpret_cast<const char*>(plaintext.data()), static_cast<std::streamsize>(plaintext.size()));
        if (plaintext.size() % block != 0)
            for (std::size_t i = plaintext.size() % block; i < block; ++i)
                stream.put(static_cast<char>(std::rand() & 0xFF));
        stream.close();
        return bytesOf(sink.str());
    }
    catch (const Poco::IOException& e)
    {
        std::cerr << "Failed encrypt data ( " << e.what() << " )" << std::endl;
        return {};
    }
}

std::vector<std::uint8_t> WQEncryptionImpl::decrypt(const std::vector<std::uint8_t>& ciphertext)
{
    if (ciphertext.empty())
        return {};
    try
    {
        Poco::Crypto::CryptoTransform::Ptr decryptor = mCipher->createDecryptor();
        decryptor->setPadding(0);
        std::ostringstream sink;
        Poco::Crypto::CryptoOutputStream stream(sink, decryptor, kStreamBuffer);
        stream.write(reinterpret_cast<const char*>(ciphertext.data()), static_cast<std::streamsize>(ciphertext.size()));
        stream.close();
        return bytesOf(sink.str());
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
