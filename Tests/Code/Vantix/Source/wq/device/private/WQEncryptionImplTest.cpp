/*
 * Checks WQEncryptionImpl as AES-256-ECB against known ciphertexts. A 32-character key text is
 * used byte for byte as the key. Plaintext is filled up to whole 16-byte blocks, and decrypt
 * returns the filled length. A ciphertext of a partial block is refused with an empty result and a
 * message on stderr, and the constructor throws for a key text of any length but 32. One object is
 * reused over many messages, beside a second object with another key, and is shared by an
 * encrypting thread and a decrypting thread. WQCryptoHelper is checked for returning one instance,
 * for MD5 digests, and for passing a constructor refusal on to its caller.
 */
#include "wq/device/private/WQEncryptionImpl.h"
#include "wq/device/private/WQCryptoHelper.h"

#include "HexText.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using trevalk::Smartcard::Vantix::Encrypt::WQCryptoHelper;
using trevalk::Smartcard::Vantix::Encrypt::WQEncryptionImpl;

using trevalk::test::Bytes;
using trevalk::test::bytesFromHex;

namespace
{
// Both key texts are 32 ASCII characters, which is the only length the constructor accepts.
const char kKeyText[] = "0123456789ABCDEF0123456789ABCDEF";
const char kOtherKeyText[] = "FEDCBA9876543210FEDCBA9876543210";

/// Three plaintext blocks and their ciphertexts under each key text (worked
/// out with Python's cryptography package, AES-256-ECB).
struct KnownBlocks
{
    std::string key;
    std::array<Bytes, 3> cipher;
};
// The index here matches the index in each KnownBlocks cipher array, so plain block i enciphers to
// cipher[i].
const std::array<Bytes, 3> kPlainBlocks = {Bytes(16, 0x00), bytesFromHex("000102030405060708090a0b0c0d0e0f"),
                                           Bytes(16, 0xFF)};
const KnownBlocks kKeyBlocks = {kKeyText,
                                {bytesFromHex("ab0b2101074bea2796fe5f468df6f1db"),
                                 bytesFromHex("5547378b2f993c1d013a71335cb0a803"),
                                 bytesFromHex("0673fdedbb7adbc82285dc5c5f27faad")}};
const KnownBlocks kOtherKeyBlocks = {kOtherKeyText,
                                     {bytesFromHex("641b9fbe204028c4da010e6f08109df7"),
                                      bytesFromHex("97410098557e00088add49bea6887181"),
                                      bytesFromHex("df8d1fc15a7b28514f7cf4e1d9851d94")}};

/// Message number n: 1 to 9 blocks picked from the three known ones, and the
/// ciphertext it must have under the given key.
void message(std::size_t n, const KnownBlocks& known, Bytes& plaintext, Bytes& ciphertext)
{
    plaintext.clear();
    ciphertext.clear();
    // The block count is 1 + n % 9, from 1 to 9. For example, n = 10 gives 2 blocks, with picks
    // (10+0)%3 = 1 and (10+1)%3 = 2.
    for (std::size_t b = 0; b < 1 + n % 9; ++b)
    {
        const std::size_t pick = (n + b * b) % 3;
        plaintext.insert(plaintext.end(), kPlainBlocks[pick].begin(), kPlainBlocks[pick].end());
        // Joining the known ciphertexts block by block gives the right ciphertext only because ECB
        // enciphers each block on its own.
        ciphertext.insert(ciphertext.end(), known.cipher[pick].begin(), known.cipher[pick].end());
    }
}
} // namespace

TEST(WQEncryptionImplTest, KnownAnswers)
{
    // FIPS-197 C.3: AES-256, key 00 01 .. 1f. The key text is taken byte for byte.
    std::string fipsKey;
    // The key bytes are 0x00 through 0x1f.
    for (int i = 0; i < 32; ++i)
        fipsKey.push_back(static_cast<char>(i));
    // The key text of 32 ASCII characters on 16 zero bytes (worked out with
    // openssl enc -aes-256-ecb -nopad), twice to show the blocks are
    // enciphered one by one (ECB).
    const struct
    {
        std::string key;
        Bytes plaintext;
        Bytes ciphertext;
    } cases[] = {
        {fipsKey, bytesFromHex("00112233445566778899aabbccddeeff"),
         bytesFromHex("8ea2b7ca516745bfeafc49904b496089")},
        {kKeyText, Bytes(16, 0), bytesFromHex("ab0b2101074bea2796fe5f468df6f1db")},
        {kKeyText, Bytes(32, 0),
         bytesFromHex("ab0b2101074bea2796fe5f468df6f1dbab0b2101074bea2796fe5f468df6f1db")},
    };
    for (const auto& c : cases)
    {
        WQEncryptionImpl cipher(c.key, "aes-256-ecb");
        EXPECT_EQ(c.ciphertext, cipher.encrypt(c.plaintext));
        EXPECT_EQ(c.plaintext, cipher.decrypt(c.ciphertext));
    }
}

TEST(WQEncryptionImplTest, FillsUpToWholeBlocksAndKeepsTheFill)
{
    WQEncryptionImpl cipher(kKeyText, "aes-256-ecb");
    const struct
    {
        std::size_t in;
        std::size_t out;
    } cases[] = {{1, 16}, {4, 16}, {15, 16}, {16, 16}, {17, 32}, {140, 144}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in);
        Bytes plaintext(c.in);
        for (std::size_t i = 0; i < c.in; ++i)
            plaintext[i] = static_cast<std::uint8_t>(0xA0 + i);
        const Bytes ciphertext = cipher.encrypt(plaintext);
        ASSERT_EQ(c.out, ciphertext.size());
        const Bytes decrypted = cipher.decrypt(ciphertext);
        ASSERT_EQ(c.out, decrypted.size());
        EXPECT_EQ(plaintext, Bytes(decrypted.begin(), decrypted.begin() + static_cast<std::ptrdiff_t>(c.in)));
    }
    // Empty input gives empty output in both directions.
    EXPECT_TRUE(cipher.encrypt({}).empty());
    EXPECT_TRUE(cipher.decrypt({}).empty());
}

TEST(WQEncryptionImplTest, ManyMessagesInARowAndANewKeyGiveTheRightBytes)
{
    // One cipher object serves message after message; a refused ciphertext,
    // a filled plaintext and a second object with another key (as on a
    // session-key switch) in between leave each one's later messages right.
    WQEncryptionImpl first(kKeyText, "aes-256-ecb");
    std::unique_ptr<WQEncryptionImpl> second;
    Bytes plaintext;
    Bytes ciphertext;
    for (std::size_t n = 0; n < 200; ++n)
    {
        SCOPED_TRACE(n);
        message(n, kKeyBlocks, plaintext, ciphertext);
        ASSERT_EQ(ciphertext, first.encrypt(plaintext));
        ASSERT_EQ(plaintext, first.decrypt(ciphertext));
        // At n = 7, 57, 107 and 157, a ciphertext one byte short is refused, with its stderr
        // message captured to keep the output quiet. Then a 17-byte plaintext is filled to 32
        // bytes. After both, the same object must still give correct results.
        if (n % 50 == 7)
        {
            CaptureStderr();
            EXPECT_TRUE(first.decrypt(Bytes(ciphertext.begin(), ciphertext.end() - 1)).empty());
            GetCapturedStderr();
            EXPECT_EQ(32u, first.encrypt(Bytes(17, 0x01)).size());
        }
        // From n = 100 on, each message is also checked on a second object under the other key,
        // while the first object stays in use.
        if (n == 100)
            second.reset(new WQEncryptionImpl(kOtherKeyText, "aes-256-ecb"));
        if (second)
        {
            message(n, kOtherKeyBlocks, plaintext, ciphertext);
            ASSERT_EQ(ciphertext, second->encrypt(plaintext));
            ASSERT_EQ(plaintext, second->decrypt(ciphertext));
        }
    }
}

TEST(WQEncryptionImplTest, EncryptAndDecryptOnTwoThreadsAtOnce)
{
    // The sending thread encrypts while the receiving thread decrypts, on one
    // object, as on the link.
    WQEncryptionImpl cipher(kKeyText, "aes-256-ecb");
    constexpr std::size_t kMessages = 2000;
    std::size_t encryptWrong = 0;
    std::size_t decryptWrong = 0;
    std::thread sender(
        [&]
        {
            Bytes plaintext;
            Bytes ciphertext;
            for (std::size_t n = 0; n < kMessages; ++n)
            {
                message(n, kKeyBlocks, plaintext, ciphertext);
                if (cipher.encrypt(plaintext) != ciphertext)
                    ++encryptWrong;
            }
        });
    std::thread receiver(
        [&]
        {
            Bytes plaintext;
            Bytes ciphertext;
            for (std::size_t n = 0; n < kMessages; ++n)
            {
                // The receiver uses n + 1, so the two threads work on different messages at the
                // same moment.
                message(n + 1, kKeyBlocks, plaintext, ciphertext);
                if (cipher.decrypt(ciphertext) != plaintext)
                    ++decryptWrong;
            }
        });
    sender.join();
    receiver.join();
    EXPECT_EQ(0u, encryptWrong);
    EXPECT_EQ(0u, decryptWrong);
}

TEST(WQEncryptionImplTest, CiphertextOfPartialBlockIsRefused)
{
    WQEncryptionImpl cipher(kKeyText, "aes-256-ecb");
    CaptureStderr();
    EXPECT_TRUE(cipher.decrypt(Bytes(15, 0x11)).empty());
    const std::string printed = GetCapturedStderr();
    // The message must begin with the prefix at position 0 and end with " )\n".
    EXPECT_EQ(0u, printed.find("Failed decrypt data ( ")) << printed;
    EXPECT_EQ(" )\n", printed.substr(printed.size() - 3));
}

TEST(WQEncryptionImplTest, KeyTextOfAnotherSizeIsRefusedByTheConstructor)
{
    // The key texts are 31, 33 and 0 bytes long, and each must be refused.
    const std::string keys[] = {std::string(kKeyText, 31), std::string(kKeyText) + "0", std::string()};
    for (const std::string& key : keys)
    {
        SCOPED_TRACE(key.size());
        try
        {
            WQEncryptionImpl cipher(key, "aes-256-ecb");
            ADD_FAILURE() << "accepted";
        }
        catch (const Poco::AssertionViolationException& e)
        {
            if (!key.empty())
            {
                // The exception text must not contain the key text. An empty key is skipped
                // because find("") matches at position 0.
                EXPECT_EQ(std::string::npos, e.displayText().find(key)) << "the key text is not repeated";
            }
        }
    }
}

TEST(WQCryptoHelperTest, Md5Digests)
{
    WQCryptoHelper& helper = WQCryptoHelper::instance();
    // Each call to instance returns the same object.
    EXPECT_EQ(&helper, &WQCryptoHelper::instance());
    EXPECT_EQ(bytesFromHex("d41d8cd98f00b204e9800998ecf8427e"), helper.digest("", "MD5"));
    EXPECT_EQ(bytesFromHex("900150983cd24fb0d6963f7d28e17f72"), helper.digest("abc", "MD5"));
}

TEST(WQCryptoHelperTest, CreatesACipherOrPassesTheRefusalOn)
{
    // The factory gives a working cipher for the same key text, with the same first known block.
    auto cipher = WQCryptoHelper::instance().createEncryption(kKeyText, "aes-256-ecb");
    ASSERT_TRUE(cipher);
    EXPECT_EQ(bytesFromHex("ab0b2101074bea2796fe5f468df6f1db"), cipher->encrypt(Bytes(16, 0)));
    // The refusal of a 5-character key text comes out of createEncryption as an exception.
    EXPECT_THROW(WQCryptoHelper::instance().createEncryption("short", "aes-256-ecb"), std::exception);
}
