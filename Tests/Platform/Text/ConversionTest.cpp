/*
 * Checks the text conversions of the Windows layer and its hexadecimal and GUID helpers.
 * WideCharToMultiByte and MultiByteToWideChar treat CP_ACP as UTF-8 and answer a size query when
 * the output length is 0. Lone surrogates and invalid bytes become U+FFFD, and code page 1252 is
 * refused. hexText and appendHex must write the same digits. readHex, hexDigitValue, isHexDigit
 * and parseGuid are checked on well-formed and malformed input.
 */
#include "../../../Platform/Source/Text/GuidText.h"
#include "../../../Platform/Source/Text/HexDigits.h"
#include "windows.h"
#include "winnls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

TEST(WideCharToMultiByteTest, ConvertsToUtf8WithSizeQuery)
{
    // "Grüße €" then U+1F600 as a surrogate pair.
    const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC\U0001F600";
    // In UTF-8 the seven letters take 2+2+2+2+3 = 11 bytes and the emoji takes 4, so 15 bytes come
    // from 9 UTF-16 units.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC\xF0\x9F\x98\x80";
    // A null output with length 0 asks only for the size. Here the expected answer is 15.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    ASSERT_EQ(static_cast<int>(utf8.size()), size);
    std::string out(static_cast<std::size_t>(size), '\0');
    ASSERT_EQ(size, WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                        size, nullptr, nullptr));
    EXPECT_EQ(utf8, out);

    char small[3];
    // Three bytes cannot hold the text, so the call returns 0 with ERROR_INSUFFICIENT_BUFFER
    // instead of writing a partial result.
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), small, 3, nullptr,
                                     nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(WideCharToMultiByteTest, TerminatedInputAndBadSurrogates)
{
    const char16_t terminated[] = u"ab";
    // Length -1 reads up to the terminator and includes it: 'a', 'b' and NUL give 3.
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, terminated, -1, nullptr, 0, nullptr, nullptr))
        << "counts the NUL";
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    std::string out(5, '\0');
    // The unpaired high surrogate 0xD800 becomes U+FFFD, which is the 3 bytes EF BF BD. That gives
    // 1 + 3 + 1 = 5 bytes.
    ASSERT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, lone, 3, out.data(), 5, nullptr, nullptr));
    EXPECT_EQ("a\xEF\xBF\xBD"
              "b",
              out);
    // Only UTF-8 code pages are accepted. Code page 1252 fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(0, WideCharToMultiByte(1252, 0, lone, 3, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(MultiByteToWideCharTest, DecodesUtf8AndReplacesInvalidBytes)
{
    const std::string utf8 = "\xC3\xBC\xF0\x9F\x98\x80"
                             "\xFF"
                             "\xE2\x82";
    // The units are 1 for ü, 2 for the surrogate pair, 1 for the stray 0xFF and 1 for the cut-off
    // E2 82 sequence, so the size is 5.
    const int size = MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(size), u'\0');
    ASSERT_EQ(size,
              MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size));
    // The truncated three-byte sequence at the end gives a single U+FFFD, not one per byte.
    EXPECT_EQ(std::u16string(u"\u00FC\U0001F600\uFFFD\uFFFD"), out);
}

// The layer's one spelling of hexadecimal digits, against texts written out
// by hand: at least the digits asked for, more when the value needs them.
TEST(HexDigitsTest, WritesTheDigitsOfAValueInTheCaseAsked)
{
    using trevalk::platform::HexCase;
    // Each row gives a value, the minimum digit count, the letter case and the exact text
    // expected.
    const struct
    {
        std::uint64_t value;
        std::size_t digits;
        HexCase letters;
        const char* text;
    } cases[] = {
        {0x0, 1, HexCase::Lower, "0"},
        {0x0, 4, HexCase::Upper, "0000"},
        {0x2F, 2, HexCase::Upper, "2F"},
        {0xE9, 2, HexCase::Lower, "e9"},
        {0xA, 2, HexCase::Upper, "0A"},
        {0xE9, 4, HexCase::Upper, "00E9"},
        {0x8007000E, 8, HexCase::Upper, "8007000E"},
        {0x1, 8, HexCase::Upper, "00000001"},
        {0x123456789, 8, HexCase::Upper, "123456789"},
        {0x7fabcdef0123, 1, HexCase::Lower, "7fabcdef0123"},
        {0xFFFFFFFFFFFFFFFF, 1, HexCase::Lower, "ffffffffffffffff"},
        {0xFFFFFFFFFFFFFFFF, 18, HexCase::Upper, "00FFFFFFFFFFFFFFFF"},
    };
    // Each case is checked through both entry points: hexText returns a string, and appendHex must
    // add the same digits after text already present.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, trevalk::platform::hexText(c.value, c.digits, c.letters)) << c.text;
        std::string appended = "%";
        trevalk::platform::appendHex(appended, c.value, c.digits, c.letters);
        EXPECT_EQ(std::string("%") + c.text, appended);
    }
}

TEST(HexDigitsTest, ReadsDigitsOfEitherCaseAndNothingElse)
{
    using trevalk::platform::HexCase;
    using trevalk::platform::hexDigitValue;
    using trevalk::platform::isHexDigit;
    const std::string digits = "0123456789abcdefABCDEF";
    // Indexes 0–9 are the decimal digits, 10–15 lower-case a–f and 16–21 upper-case A–F.
    // hexDigitValue maps both letter ranges to 10–15.
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i)
    {
        EXPECT_EQ(values[i], hexDigitValue(digits[i])) << digits[i];
        // isHexDigit with HexCase::Upper accepts the decimal digits and A–F only, so indexes 10–15
        // must fail.
        EXPECT_EQ(i < 10 || i >= 16, isHexDigit(digits[i], HexCase::Upper)) << digits[i];
        // With HexCase::Lower only the first 16 characters, digits and a–f, are accepted.
        EXPECT_EQ(i < 16, isHexDigit(digits[i], HexCase::Lower)) << digits[i];
    }
    // The neighbours of the digit ranges, and bytes above ASCII.
    for (char c :
         {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '%', static_cast<char>(0xC3), static_cast<char>(0xB9)})
    {
        // Every character outside both ranges, including NUL and bytes above 0x7F, gives -1.
        EXPECT_EQ(-1, hexDigitValue(c)) << static_cast<int>(c);
        EXPECT_FALSE(isHexDigit(c, HexCase::Upper)) << static_cast<int>(c);
        EXPECT_FALSE(isHexDigit(c, HexCase::Lower)) << static_cast<int>(c);
    }

    std::uint64_t value = 0;
    // readHex takes a start offset and a digit count: offset 2 and count 4 of "x%00e9" read
    // "00e9", which is 0xE9.
    EXPECT_TRUE(trevalk::platform::readHex("x%00e9", 2, 4, value));
    EXPECT_EQ(0xE9u, value);
    // Sixteen digits of mixed case fill all 64 bits.
    EXPECT_TRUE(trevalk::platform::readHex("DeadBeef01234567", 0, 16, value));
    EXPECT_EQ(0xDEADBEEF01234567u, value);
    // The 'g' inside the four requested digits fails the whole read.
    EXPECT_FALSE(trevalk::platform::readHex("%00g9", 1, 4, value));
    // From offset 1 only three characters remain, fewer than the four requested, so the read
    // fails.
    EXPECT_FALSE(trevalk::platform::readHex("%00E", 1, 4, value)) << "too short";
    // An offset beyond the text's end fails even when zero digits are asked for.
    EXPECT_FALSE(trevalk::platform::readHex("ab", 3, 0, value)) << "past the end";
}

// GUID texts in both cases, every group with its leading zeros, and what the
// reading takes.
TEST(GuidTextTest, BothCasesAndTheirReading)
{
    const GUID low = {0x0000000a, 0x0001, 0x00ff, {0, 1, 2, 3, 4, 5, 0xab, 0xcd}};
    // The boolean selects upper case. Data4's first two bytes form the fourth group, so {0, 1} is
    // written "0001".
    EXPECT_EQ("{0000000A-0001-00FF-0001-02030405ABCD}", trevalk::platform::guidText(low, true));
    EXPECT_EQ("{0000000a-0001-00ff-0001-02030405abcd}", trevalk::platform::guidText(low, false));
    const GUID service = {0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
    EXPECT_EQ("{a63928c5-f337-4181-9412-09b8a6d8826f}", trevalk::platform::guidText(service, false));

    GUID read{};
    // Parsing accepts mixed case and must give back the same bytes as the GUID written out above.
    ASSERT_TRUE(trevalk::platform::parseGuid("{A63928c5-F337-4181-9412-09b8A6D8826F}", read));
    EXPECT_EQ(0, std::memcmp(&service, &read, sizeof read));
    // Rejected texts: missing braces, a missing closing brace, a non-hex 'G', a misplaced hyphen,
    // a last group one digit short, a last group one digit long, and the empty string.
    for (const char* text :
         {"A63928C5-F337-4181-9412-09B8A6D8826F", "{A63928C5-F337-4181-9412-09B8A6D8826F",
          "{A63928C5-F337-4181-9412-09B8A6D8826G}", "{A63928C5F-337-4181-9412-09B8A6D8826F}",
          "{A63928C5-F337-4181-9412-09B8A6D8826}", "{A63928C5-F337-4181-9412-09B8A6D8826F0}", ""})
        EXPECT_FALSE(trevalk::platform::parseGuid(text, read)) << text;
}
