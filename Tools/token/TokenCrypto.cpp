/*
 * Implements the token's cryptography directly on OpenSSL's EVP calls. One AES-256-ECB routine
 * without padding serves both directions. encryptMessage fills a message with random bytes up to
 * whole blocks before encrypting it, while decryptMessage passes the cipher text straight through,
 * so any fill bytes stay on the decrypted output. deriveLinkKey turns PBKDF2 output into hex text,
 * and that 32-character text is itself the 32-byte key the AES routine takes.
 */
#include "TokenCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace trevalk
{
namespace Simulator
{

namespace
{
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlock = 16;

std::optional<Bytes> aes(const std::string& keyText, const Bytes& input, bool encrypt)
{
    // Both checks come before any OpenSSL call; with padding off, a length that is not a whole
    // number of blocks would otherwise fail only at the final step.
    if (keyText.size() != kKeySize || input.size() % kBlock != 0)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const auto* key = reinterpret_cast<const unsigned char*>(keyText.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One block of spare room for the final step, although with padding off nothing is added; the
    // resize below trims the output to the bytes actually written.
    Bytes output(input.size() + kBlock);
    int written = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), output.data() + written, &tail) != 1)
        return std::nullopt;
    output.resize(static_cast<std::size_t>(written + tail));
    return output;
}
} // namespace

Bytes md5(const std::string& text)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
    digest.resize(size);
    return digest;
}

std::optional<Bytes> encryptMessage(const std::string& keyText, const Bytes& message)
{
    Bytes filled = message;
    // Fills to the next multiple of 16: a 20-byte message gets 12 random bytes and becomes 32, and
    // a 16-byte one gets none.
    const std::size_t fill = (kBlock - message.size() % kBlock) % kBlock;
    filled.resize(message.size() + fill);
    if (fill > 0)
        RAND_bytes(filled.data() + message.size(), static_cast<int>(fill));
    return aes(keyText, filled, true);
}

std::optional<Bytes> decryptMessage(const std::string& keyText, const Bytes& cipherText)
{
    return aes(keyText, cipherText, false);
}

std::string deriveLinkKey(const std::string& sessionKey, const std::string& bleName)
{
    unsigned char key[16];
    PKCS5_PBKDF2_HMAC(sessionKey.data(), static_cast<int>(sessionKey.size()),
                      reinterpret_cast<const unsigned char*>(bleName.data()),
                      static_cast<int>(bleName.size()), 1024, EVP_sha256(), sizeof key, key);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : key)
    {
        text += digits[b >> 4];
        // Each key byte becomes two digits, high nibble first, so 16 bytes give exactly the 32
        // characters AES-256 needs as key text.
        text += digits[b & 0x0F];
    }
    return text;
}

} // namespace Simulator
} // namespace trevalk
