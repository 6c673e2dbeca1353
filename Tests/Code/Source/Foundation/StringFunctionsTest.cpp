/*
 * Table-driven checks of the string helpers: hex text to bytes and back, hex numbers with a
 * minimum width, single hex bytes appended to text, splitting on one delimiter, and escaping text
 * for a log line. Each row pairs an input with its expected result, and the failure message names
 * the row's input.
 */
#include "Foundation/StringFunctions.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <list>

using namespace trevalk;

TEST(DecodeHexStringTest, DigitsInPairsWithBlanksAnywhere)
{
    const struct
    {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"3B 8F", "\x3B\x8F"},
        {"3b8f", "\x3B\x8F"},
        {"3 B\t8\r\nF", "\x3B\x8F"},
        {"  00ff7A  ", std::string("\x00\xFF\x7A", 3)},
        {"3B 8F 80 01 80 31 80 65 B0 85", "\x3B\x8F\x80\x01\x80\x31\x80\x65\xB0\x85"},
        {"", ""},
        {" \t\r\n", ""},
    };
    // Blanks (space, tab, CR, LF) may fall anywhere, even between the two digits of one byte. Only
    // the digit count must be even, and text made only of blanks gives no bytes.
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, decodeHexString(c.text)) << "'" << c.text << "'";
}

TEST(DecodeHexStringTest, OddDigitCountsAndOtherCharactersAreRefused)
{
    // A 0x prefix, separators and a lone trailing digit are refused with DataFormatException, not
    // skipped.
    for (const char* text : {"3B8", "A", "3G", "G3", "3B 8F 0", "0x3B", "3B,8F", "3B-8F", "\x80\x81"})
        EXPECT_THROW(decodeHexString(text), Poco::DataFormatException) << "'" << text << "'";
}

TEST(EncodeHexStringTest, UpperCaseDigitPairsSpacedAndReadBack)
{
    const struct
    {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {std::string(1, '\0'), "00"},
        {"\x3B\x8F", "3B 8F"},
        {"\x0A\xFF\x7A", "0A FF 7A"},
        {std::string("\x90\x00", 2), "90 00"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, encodeHexString(c.bytes)) << c.text;
        // The round trip shows that decodeHexString reads the spaced output of encodeHexString
        // back to the same bytes, zero bytes included.
        EXPECT_EQ(c.bytes, decodeHexString(encodeHexString(c.bytes))) << c.text;
    }
}

TEST(EncodeHexNumberTest, AllTheDigitsTheValueNeedsAndLeadingZerosUpToTheMinimum)
{
    const struct
    {
        std::uint64_t value;
        std::size_t minDigits;
        HexCase letters;
        std::string text;
    } cases[] = {
        {0, 1, HexCase::Upper, "0"},
        {0, 0, HexCase::Upper, "0"},
        {0, 4, HexCase::Upper, "0000"},
        {0x3E5, 1, HexCase::Upper, "3E5"},
        {0x3E5, 2, HexCase::Upper, "3E5"},
        {0x3E5, 4, HexCase::Upper, "03E5"},
        {0x1A2C, 16, HexCase::Upper, "0000000000001A2C"},
        {0x80090005, 1, HexCase::Upper, "80090005"},
        {0xFFFFFFFFFFFFFFFFull, 1, HexCase::Upper, "FFFFFFFFFFFFFFFF"},
        {0x7FFDABCDEF10ull, 1, HexCase::Lower, "7ffdabcdef10"},
    };
    // minDigits only pads and never cuts. 0x3E5 with a minimum of 2 still gives three digits, with
    // 4 it gives 03E5, and zero with a minimum of 0 still gives one digit.
    for (const auto& c : cases)
        EXPECT_EQ(c.text, encodeHexNumber(c.value, c.minDigits, c.letters)) << c.text;
}

TEST(AppendHexByteTest, TwoDigitsHighNibbleFirstAfterWhatStandsThere)
{
    std::string text = "x";
    appendHexByte(text, 0x0A);
    appendHexByte(text, 0x00);
    appendHexByte(text, 0xF1, HexCase::Lower);
    appendHexByte(text, 0xBE);
    // Each call appends after the existing x. The letter case defaults to upper; only the 0xF1
    // call asks for lower.
    EXPECT_EQ("x0A00f1BE", text);
}

TEST(SplitStringTest, EveryDelimiterMakesOneMorePiece)
{
    typedef std::list<std::string> Pieces;
    const struct
    {
        std::string text;
        char delimiter;
        Pieces pieces;
    } cases[] = {
        {"a;b", ';', {"a", "b"}},
        {"a;", ';', {"a", ""}},
        {";;", ';', {"", "", ""}},
        {";a", ';', {"", "a"}},
        {"abc", ';', {"abc"}},
        {"", ';', {""}},
        {" a ; b ", ';', {" a ", " b "}},
        {"trevalk.pcsc.KW7R:TRACE;trevalk.Smartcard:debug",
         ';',
         {"trevalk.pcsc.KW7R:TRACE", "trevalk.Smartcard:debug"}},
        {"trevalk.pcsc.KW7R:TRACE", ':', {"trevalk.pcsc.KW7R", "TRACE"}},
    };
    for (const auto& c : cases)
    {
        // A delimiter at either end, or two in a row, gives empty pieces, and empty text gives one
        // empty piece. Blanks around a piece are kept.
        const Poco::SharedPtr<Pieces> pieces = splitString(c.text, c.delimiter);
        ASSERT_FALSE(pieces.isNull());
        EXPECT_EQ(c.pieces, *pieces) << "'" << c.text << "'";
    }
}

TEST(EscapeLogTextTest, ControlBytesAndBackslashesAreWrittenOut)
{
    EXPECT_EQ("DEBUG", escapeLogText("DEBUG"));
    EXPECT_EQ("", escapeLogText(""));
    EXPECT_EQ("DEBUG\\n2026-12-16, 19:00:00.000, x", escapeLogText("DEBUG\n2026-12-16, 19:00:00.000, x"));
    // Carriage return and tab get letter escapes, while other control bytes and 0x7F become \x
    // with two upper-case digits. The length 8 keeps the zero byte in the input.
    EXPECT_EQ("a\\r\\tb\\x00c\\x1B\\x7F", escapeLogText(std::string("a\r\tb\0c\x1B\x7F", 8)));
    EXPECT_EQ("C:\\\\logs\\\\n", escapeLogText("C:\\logs\\n")) << "a written-out line feed stays told apart";
    EXPECT_EQ("/var/log/tr\xC3\xA9valk \"x\"", escapeLogText("/var/log/tr\xC3\xA9valk \"x\""))
        << "bytes above 0x7F and quotes stay";
}
