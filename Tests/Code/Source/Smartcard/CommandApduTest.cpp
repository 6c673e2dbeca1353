/*
 * Checks that CommandApdu parses every command case (1, 2, 3 and 4, in short and extended form),
 * keeps Lc, Le and the extended flag, and re-encodes in the shortest form the lengths allow. A
 * table of hand-worked rows drives a parameterised test that compares the getters and all three
 * serialize forms against the expected bytes. A second table feeds malformed inputs, each of which
 * must throw InvalidParameterException with its message and log that message once. Further tests
 * cover the getters' InvalidStateException when a length is absent, setLe changing the format,
 * copies staying independent, short buffers being left untouched, and the trace lines written to
 * the log.
 */
#include "Smartcard/CommandApdu.h"

#include <trevalk/Exception.h>

#include "LogCapture.h"
#include "SmartcardTestBytes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::test::bytePointer;
using trevalk::test::bytesFromHex;
using trevalk::test::hexFromBytes;

namespace
{

// Passes the string's bytes and its full size, so embedded zero bytes (common in APDUs) count
// toward the length.
CommandApdu command(const std::string& bytes)
{
    return CommandApdu(bytePointer(bytes), bytes.size());
}

std::string data(std::size_t count)
{
    // Bytes counting up from 0x01 and wrapping after 0xFF, so data(3) is 01 02 03 and data(256)
    // ends in FF 00.
    return trevalk::test::countingBytes(count, 0x01);
}

// A command as parsed and the bytes it is encoded to; lengths worked out by hand.
struct ParsedCommand
{
    std::string name;
    std::string input;
    std::string encoding;
    std::size_t lc; // 0: no command data
    bool leSet;
    // Expected length as a number; the short 00 is read as 256 and the extended 00 00 as 65536.
    CommandApdu::LengthExpected le;
    // Whether the parsed APDU reports extended length; an extended input whose lengths fit the
    // short form reports false.
    bool extended;
};

// Short form is kept while Lc is at most 255 and Le at most 256; otherwise both fields go
// extended. For example, case4eLe257 has Lc 00 00 01 and Le 01 01, where 0x0101 = 257 > 256, so it
// stays extended. With no command data, an extended Le is three bytes (00 01 01); after an
// extended Lc it is two (01 01).
std::vector<ParsedCommand> parsedCommands()
{
    // Header bytes shared by the rows below; only the instruction byte differs.
    const std::string h = bytesFromHex<std::string>("00 88 00 00");
    const std::string read = bytesFromHex<std::string>("00 B0 00 00");
    const std::string update = bytesFromHex<std::string>("00 D6 00 00");
    return {
        {"case1", bytesFromHex<std::string>("00 A4 04 00"), bytesFromHex<std::string>("00 A4 04 00"), 0,
         false, 0, false},
        {"case2sLe256", read + bytesFromHex<std::string>("00"), read + bytesFromHex<std::string>("00"), 0,
         true, 256, false},
        {"case2sLe16", read + bytesFromHex<std::string>("10"), read + bytesFromHex<std::string>("10"), 0,
         true, 16, false},
        {"case3sOneByte", update + bytesFromHex<std::string>("01 AA"),
         update + bytesFromHex<std::string>("01 AA"), 1, false, 0, false},
        {"case3sTwoBytes", update + bytesFromHex<std::string>("02 AA BB"),
         update + bytesFromHex<std::string>("02 AA BB"), 2, false, 0, false},
        {"case4sLe256", h + bytesFromHex<std::string>("02 AA BB 00"),
         h + bytesFromHex<std::string>("02 AA BB 00"), 2, true, 256, false},
        {"case4sLe16", h + bytesFromHex<std::string>("02 AA BB 10"),
         h + bytesFromHex<std::string>("02 AA BB 10"), 2, true, 16, false},
        // Extended input with lengths that fit the short format leaves short.
        {"case2eLe100", read + bytesFromHex<std::string>("00 00 64"), read + bytesFromHex<std::string>("64"),
         0, true, 100, false},
        {"case2eLe256", read + bytesFromHex<std::string>("00 01 00"), read + bytesFromHex<std::string>("00"),
         0, true, 256, false},
        {"case2eLe257", read + bytesFromHex<std::string>("00 01 01"),
         read + bytesFromHex<std::string>("00 01 01"), 0, true, 257, true},
        {"case2eLe65535", read + bytesFromHex<std::string>("00 FF FF"),
         read + bytesFromHex<std::string>("00 FF FF"), 0, true, 65535, true},
        {"case2eLe65536", read + bytesFromHex<std::string>("00 00 00"),
         read + bytesFromHex<std::string>("00 00 00"), 0, true, 65536, true},
        {"case3eTwoBytes", update + bytesFromHex<std::string>("00 00 02 AA BB"),
         update + bytesFromHex<std::string>("02 AA BB"), 2, false, 0, false},
        {"case4eSmall", h + bytesFromHex<std::string>("00 00 02 AA BB 00 10"),
         h + bytesFromHex<std::string>("02 AA BB 10"), 2, true, 16, false},
        {"case4eLe256", h + bytesFromHex<std::string>("00 00 02 AA BB 01 00"),
         h + bytesFromHex<std::string>("02 AA BB 00"), 2, true, 256, false},
        {"case4eLe65536", h + bytesFromHex<std::string>("00 00 02 AA BB 00 00"),
         h + bytesFromHex<std::string>("00 00 02 AA BB 00 00"), 2, true, 65536, true},
        {"case4eLe257", h + bytesFromHex<std::string>("00 00 01 AA 01 01"),
         h + bytesFromHex<std::string>("00 00 01 AA 01 01"), 1, true, 257, true},
        // Command data at the short/extended boundary.
        {"case3s255", update + bytesFromHex<std::string>("FF") + data(255),
         update + bytesFromHex<std::string>("FF") + data(255), 255, false, 0, false},
        {"case3e255", update + bytesFromHex<std::string>("00 00 FF") + data(255),
         update + bytesFromHex<std::string>("FF") + data(255), 255, false, 0, false},
        {"case3e256", update + bytesFromHex<std::string>("00 01 00") + data(256),
         update + bytesFromHex<std::string>("00 01 00") + data(256), 256, false, 0, true},
        {"case4s255Le256", h + bytesFromHex<std::string>("FF") + data(255) + bytesFromHex<std::string>("00"),
         h + bytesFromHex<std::string>("FF") + data(255) + bytesFromHex<std::string>("00"), 255, true, 256,
         false},
        {"case4e255Le256",
         h + bytesFromHex<std::string>("00 00 FF") + data(255) + bytesFromHex<std::string>("01 00"),
         h + bytesFromHex<std::string>("FF") + data(255) + bytesFromHex<std::string>("00"), 255, true, 256,
         false},
        // An Le above 256 makes both fields extended.
        {"case4e255Le257",
         h + bytesFromHex<std::string>("00 00 FF") + data(255) + bytesFromHex<std::string>("01 01"),
         h + bytesFromHex<std::string>("00 00 FF") + data(255) + bytesFromHex<std::string>("01 01"), 255,
         true, 257, true},
        // Command data above 255 make both fields extended.
        {"case4e256Le16",
         h + bytesFromHex<std::string>("00 01 00") + data(256) + bytesFromHex<std::string>("00 10"),
         h + bytesFromHex<std::string>("00 01 00") + data(256) + bytesFromHex<std::string>("00 10"), 256,
         true, 16, true},
        {"case4e300Le16",
         h + bytesFromHex<std::string>("00 01 2C") + data(300) + bytesFromHex<std::string>("00 10"),
         h + bytesFromHex<std::string>("00 01 2C") + data(300) + bytesFromHex<std::string>("00 10"), 300,
         true, 16, true},
        // The largest command data the extended Lc field holds.
        {"case3e65535", update + bytesFromHex<std::string>("00 FF FF") + data(65535),
         update + bytesFromHex<std::string>("00 FF FF") + data(65535), 65535, false, 0, true},
        {"case4e65535Le65536",
         h + bytesFromHex<std::string>("00 FF FF") + data(65535) + bytesFromHex<std::string>("00 00"),
         h + bytesFromHex<std::string>("00 FF FF") + data(65535) + bytesFromHex<std::string>("00 00"), 65535,
         true, 65536, true},
    };
}

// Prints only the name and input size, so a failing 65 KB row does not dump its whole input.
void PrintTo(const ParsedCommand& row, std::ostream* os)
{
    *os << row.name << " (" << row.input.size() << " bytes)";
}

class ParsedCommandTest : public ::testing::TestWithParam<ParsedCommand>
{
};

TEST_P(ParsedCommandTest, KeepsTheValuesAndReencodesThem)
{
    const ParsedCommand& row = GetParam();
    // Each row is parsed once and then checked through the getters and every serialize form.
    const CommandApdu apdu = command(row.input);

    // A table Lc of 0 means no command data, so isLcSet must be false exactly then; getLc is only
    // called when set because it throws otherwise.
    EXPECT_EQ(row.lc != 0, apdu.isLcSet());
    if (row.lc != 0)
    {
        EXPECT_EQ(row.lc, apdu.getLc());
    }
    EXPECT_EQ(row.leSet, apdu.isLeSet());
    if (row.leSet)
    {
        EXPECT_EQ(row.le, apdu.getLe());
    }
    EXPECT_EQ(row.extended, apdu.isExtendedLength());

    // The expected encoding's length is the reference for serializedSize and every serialize form.
    const std::size_t size = row.encoding.size();
    EXPECT_EQ(size, apdu.serializedSize());
    const std::string encoded = apdu.serialize();
    EXPECT_EQ(size, encoded.size());
    // On mismatch, only the first 16 encoded bytes are printed.
    EXPECT_TRUE(encoded == row.encoding) << hexFromBytes(encoded.substr(0, 16)) << " ...";

    // The string form must replace this old content, since out is compared whole against the
    // encoding.
    std::string out = "previous content";
    EXPECT_EQ(size, apdu.serializeTo(out));
    EXPECT_TRUE(out == row.encoding);

    // The buffer is three bytes larger and filled with 0xEE; the byte at index size must still be
    // 0xEE, showing nothing is written past the encoding.
    std::vector<unsigned char> buffer(size + 3, 0xEE);
    EXPECT_EQ(size, apdu.serializeTo(buffer.data(), size));
    EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + size) == row.encoding);
    EXPECT_EQ(0xEE, buffer[size]);
    // A capacity larger than needed is accepted, and the return value is still the encoded size.
    EXPECT_EQ(size, apdu.serializeTo(buffer.data(), buffer.size()));
}

// Names each instance after its row, so each row name must be unique and made of letters, digits
// and underscores for gtest.
INSTANTIATE_TEST_SUITE_P(Cases, ParsedCommandTest, ::testing::ValuesIn(parsedCommands()),
                         [](const ::testing::TestParamInfo<ParsedCommand>& info) { return info.param.name; });

struct RefusedCommand
{
    const char* name;
    const char* input;
    const char* message;
};

// In a six-byte input the fifth byte is a short Lc with one byte after it, so the message states 1
// as the expected value. In shortLeTooLong, two bytes follow the data where a short Le has one.
// After an extended Lc, the Le must be exactly two bytes, so one or three bytes are refused.
const RefusedCommand kRefused[] = {
    {"empty", "", "command data must be at least 4 bytes to create a command apdu"},
    {"threeBytes", "00 A4 04", "command data must be at least 4 bytes to create a command apdu"},
    {"sixBytesLc2", "00 D6 00 00 02 AA", "apdu data invalid. LC is 2 but should be 1"},
    {"sixBytesLc0", "00 D6 00 00 00 AA", "apdu data invalid. LC is 0 but should be 1"},
    {"sixBytesLc255", "00 D6 00 00 FF AA", "apdu data invalid. LC is 255 but should be 1"},
    {"shortDataMissing", "00 D6 00 00 05 AA BB", "apdu data invalid"},
    {"shortLeTooLong", "00 88 00 00 02 AA BB 00 00", "apdu data invalid"},
    {"extendedDataMissing", "00 D6 00 00 00 00 03 AA BB", "apdu data invalid"},
    {"extendedLeTooShort", "00 88 00 00 00 00 02 AA BB 01", "apdu data invalid"},
    {"extendedLeTooLong", "00 88 00 00 00 00 02 AA BB 00 10 00", "apdu data invalid"},
};

void PrintTo(const RefusedCommand& row, std::ostream* os)
{
    *os << row.input;
}

class RefusedCommandTest : public ::testing::TestWithParam<RefusedCommand>
{
};

TEST_P(RefusedCommandTest, IsRefusedWithItsThrowLine)
{
    // Each row's input is hex text converted to bytes inside the test.
    const RefusedCommand& row = GetParam();
    trevalk::test::LogCapture capture;
    try
    {
        // The parsed result is discarded; only the throw matters, so reaching the next line fails
        // the row.
        command(bytesFromHex<std::string>(row.input));
        FAIL() << "accepted " << row.input;
    }
    catch (const trevalk::InvalidParameterException& e)
    {
        EXPECT_STREQ(row.message, e.what());
    }
    // The refusal is logged exactly once, prefixed with the exception class name.
    EXPECT_EQ(1u, capture.count(std::string("InvalidParameterException: ") + row.message));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedCommandTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCommand>& info)
                         { return std::string(info.param.name); });

// A case-1 header has neither length, so both getters throw InvalidStateException and log their
// message.
TEST(CommandApduTest, MissingLengthsAreRefusedByTheGetters)
{
    trevalk::test::LogCapture capture;
    const CommandApdu case1 = command(bytesFromHex<std::string>("00 A4 04 00"));
    EXPECT_FALSE(case1.isLcSet());
    EXPECT_FALSE(case1.isLeSet());
    try
    {
        case1.getLc();
        FAIL() << "getLc without command data";
    }
    catch (const trevalk::InvalidStateException& e)
    {
        EXPECT_STREQ("length command (LC) is not set", e.what());
    }
    try
    {
        case1.getLe();
        FAIL() << "getLe without Le";
    }
    catch (const trevalk::InvalidStateException& e)
    {
        EXPECT_STREQ("length expected (LE) is not set", e.what());
    }
    EXPECT_TRUE(capture.contains("InvalidStateException: length command (LC) is not set"));
    EXPECT_TRUE(capture.contains("InvalidStateException: length expected (LE) is not set"));

    // Case 2 (header plus Le) has no Lc, and case 3 (header, Lc, data) has no Le.
    EXPECT_THROW(command(bytesFromHex<std::string>("00 B0 00 00 10")).getLc(),
                 trevalk::InvalidStateException);
    EXPECT_THROW(command(bytesFromHex<std::string>("00 D6 00 00 01 AA")).getLe(),
                 trevalk::InvalidStateException);
}

// The extended Lc field holds 1 to 65535; 0x00 0x00 there is no valid Lc (only
// an Le reads it as 65536), so a command that announces 65536 bytes of command
// data is refused when it is parsed, whatever follows.
TEST(CommandApduTest, AnExtendedLcOfZeroIsRefusedWhenParsed)
{
    const std::string inputs[] = {
        bytesFromHex<std::string>("00 D6 00 00 00 00 00") + data(65536),
        bytesFromHex<std::string>("00 88 00 00 00 00 00") + data(65536) + bytesFromHex<std::string>("00 10"),
        bytesFromHex<std::string>("00 D6 00 00 00 00 00 AA"),
    };
    for (const std::string& input : inputs)
    {
        // A fresh capture per input keeps the count at one for each refusal.
        trevalk::test::LogCapture capture;
        try
        {
            command(input);
            FAIL() << "accepted an Lc of 00 00 with " << input.size() << " bytes";
        }
        catch (const trevalk::InvalidParameterException& e)
        {
            EXPECT_STREQ("apdu data invalid", e.what());
        }
        EXPECT_EQ(1u, capture.count("InvalidParameterException: apdu data invalid"));
    }
}

TEST(CommandApduTest, SetLeTurnsCase1IntoCase2AndIsCheckedWhenEncoding)
{
    // setLe works on a parsed case-1 command and adds an Le field to its encoding.
    CommandApdu apdu = command(bytesFromHex<std::string>("00 A4 04 00"));
    apdu.setLe(16);
    EXPECT_TRUE(apdu.isLeSet());
    EXPECT_EQ(16u, apdu.getLe());
    EXPECT_EQ("00 A4 04 00 10", hexFromBytes(apdu.serialize()));
    apdu.setLe(256);
    // 256 encodes as the short 00.
    EXPECT_EQ("00 A4 04 00 00", hexFromBytes(apdu.serialize()));
    apdu.setLe(257);
    // 257 no longer fits one byte; with no data, the extended Le is 00 followed by 01 01.
    EXPECT_EQ("00 A4 04 00 00 01 01", hexFromBytes(apdu.serialize()));
    apdu.setLe(65536);
    // 65536 is written as 00 00 00.
    EXPECT_EQ("00 A4 04 00 00 00 00", hexFromBytes(apdu.serialize()));

    trevalk::test::LogCapture capture;
    // setLe accepts 65537, and serializedSize still reports 7 (header plus three Le bytes); the
    // refusal comes only when bytes are produced.
    apdu.setLe(65537);
    EXPECT_EQ(7u, apdu.serializedSize());
    try
    {
        apdu.serialize();
        FAIL() << "Le 65537 encoded";
    }
    catch (const trevalk::InvalidParameterException& e)
    {
        EXPECT_STREQ("length (65537) exceeds 65536", e.what());
    }
    unsigned char buffer[16];
    EXPECT_THROW(apdu.serializeTo(buffer, sizeof buffer), trevalk::InvalidParameterException);
    // Two refusals are logged, one from serialize and one from the buffer form of serializeTo.
    EXPECT_EQ(2u, capture.count("InvalidParameterException: length (65537) exceeds 65536"));

    // After a refused encoding, a valid Le encodes normally again.
    apdu.setLe(1);
    EXPECT_EQ("00 A4 04 00 01", hexFromBytes(apdu.serialize()));
}

TEST(CommandApduTest, SetLeWithCommandDataChoosesTheFormatForBoth)
{
    CommandApdu apdu = command(bytesFromHex<std::string>("00 D6 00 00 02 AA BB"));
    // Lc 2 with Le 256 fits the short form: a single Le byte of 00.
    apdu.setLe(256);
    EXPECT_EQ("00 D6 00 00 02 AA BB 00", hexFromBytes(apdu.serialize()));
    apdu.setLe(257);
    // Le 257 makes both fields extended: 00 00 02 as Lc, then 01 01 as Le, giving 4 + 3 + 2 + 2 =
    // 11 bytes.
    EXPECT_EQ("00 D6 00 00 00 00 02 AA BB 01 01", hexFromBytes(apdu.serialize()));
    EXPECT_EQ(11u, apdu.serializedSize());
}

TEST(CommandApduTest, SetLeOnACopyLeavesTheOriginal)
{
    const CommandApdu original = command(bytesFromHex<std::string>("00 B0 00 00 10"));
    // Copy construction and assignment must give APDUs whose setLe does not reach the source.
    CommandApdu copy(original);
    copy.setLe(32);
    EXPECT_EQ(16u, original.getLe());
    EXPECT_EQ("00 B0 00 00 10", hexFromBytes(original.serialize()));
    EXPECT_EQ("00 B0 00 00 20", hexFromBytes(copy.serialize()));

    CommandApdu assigned = command(bytesFromHex<std::string>("00 A4 04 00"));
    assigned = original;
    assigned.setLe(64);
    EXPECT_EQ(16u, original.getLe());
    EXPECT_EQ("00 B0 00 00 40", hexFromBytes(assigned.serialize()));
}

TEST(CommandApduTest, ShortBufferIsRefusedBeforeAnythingIsWritten)
{
    trevalk::test::LogCapture capture;
    // Header, Lc 02, two data bytes and Le 10 make 8 bytes, one more than the buffer holds.
    const CommandApdu apdu = command(bytesFromHex<std::string>("00 88 00 00 02 AA BB 10"));
    unsigned char buffer[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    try
    {
        apdu.serializeTo(buffer, sizeof buffer);
        FAIL() << "7-byte buffer accepted for 8 bytes";
    }
    catch (const trevalk::LengthException& e)
    {
        EXPECT_STREQ("buffer too small", e.what());
    }
    // Every byte is still 0xEE, so the size check happens before any write.
    for (unsigned char byte : buffer)
        EXPECT_EQ(0xEE, byte);
    EXPECT_EQ(1u, capture.count("LengthException: buffer too small"));
}

TEST(CommandApduTest, OperationsAreTracedWithTheirResults)
{
    // The APDU is built before the capture starts, so only the two calls below are traced.
    const CommandApdu apdu = command(bytesFromHex<std::string>("00 B0 00 00 10"));
    trevalk::test::LogCapture capture;
    apdu.serializedSize();
    apdu.getLe();
    EXPECT_EQ(1u, capture.count("--> trevalk::Smartcard::iso7816::CommandApdu::serializedSize"));
    // Five bytes: the four-byte header plus one Le byte.
    EXPECT_EQ(1u, capture.count("returns (size_t)size = 5"));
    EXPECT_EQ(1u, capture.count("returns (LengthExpected)*mLe = 16"));
    // Entries carry the logger name trevalk.Smartcard.iso7816.CommandApdu.
    EXPECT_TRUE(capture.contains("trevalk.Smartcard.iso7816.CommandApdu"));
}

} // namespace
