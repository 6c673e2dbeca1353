#include "wq/device/private/WQEncryptionImpl.h"
#include "wq/device/private/WQCryptoHelper.h"

#include "HexText.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using trevalk::Smartcard::Vantix::Encrypt::WQCryptoHelper;
using trevalk::Smartcard::Vantix::Encrypt::WQEncryptionImpl;

using trevalk::test::Bytes;
using trevalk::test::bytesFromHex;

namespace
{
const char kKeyText[] = "0123456789ABCDEF0123456789ABCDEF";
} // namespace

TEST(WQEncryptionImplTest, KnownAnswers)
{
    // FIPS-197 C.3: AES-256, key 00 01 .. 1f. The key text is taken byte for byte.
    std::string fipsKey;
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
    EXPECT_TRUE(cipher.encrypt({}).empty());
    EXPECT_TRUE(cipher.decrypt({}).empty());
}

TEST(WQEncryptionImplTest, CiphertextOfPartialBlockIsRefused)
{
    WQEncryptionImpl cipher(kKeyText, "aes-256-ecb");
    CaptureStderr();
    EXPECT_TRUE(cipher.decrypt(Bytes(15, 0x11)).empty());
    const std::string printed = GetCapturedStderr();
    EXPECT_EQ(0u, printed.find("Failed decrypt data ( ")) << printed;
    EXPECT_EQ(" )\n", printed.substr(printed.size() - 3));
}

TEST(WQEncryptionImplTest, KeyTextOfAnotherSizeIsRefusedByTheConstructor)
{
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
                EXPECT_EQ(std::string::npos, e.displayText().find(key)) << "the key text is not repeated";
            }
        }
    }
}

TEST(WQCryptoHelperTest, Md5Digests)
{
    WQCryptoHelper& helper = WQCryptoHelper::instance();
    EXPECT_EQ(&helper, &WQCryptoHelper::instance());
    EXPECT_EQ(bytesFromHex("d41d8cd98f00b204e9800998ecf8427e"), helper.digest("", "MD5"));
    EXPECT_EQ(bytesFromHex("900150983cd24fb0d6963f7d28e17f72"), helper.digest("abc", "MD5"));
}

TEST(WQCryptoHelperTest, CreatesACipherOrPassesTheRefusalOn)
{
    auto cipher = WQCryptoHelper::instance().createEncryption(kKeyText, "aes-256-ecb");
    ASSERT_TRUE(cipher);
    EXPECT_EQ(bytesFromHex("ab0b2101074bea2796fe5f468df6f1db"), cipher->encrypt(Bytes(16, 0)));
    EXPECT_THROW(WQCryptoHelper::instance().createEncryption("short", "aes-256-ecb"), std::exception);
}
