/*
 * Tests parsing of an ISO/IEC 7816 answer-to-reset by Atr::Create. It covers well-formed shapes,
 * refused shapes with their exception and message, every truncated prefix with the minimum length
 * the parser names, the per-character getters, the buffer and string encodings, TCK calculation
 * and the trace lines. Three parameterized suites read their rows from tables; each row's name
 * field becomes the test name and PrintTo shows its input hex. Bytes pass through bytesFromHex and
 * hexFromBytes, so comparisons and failure messages show hex text.
 */
#include "Smartcard/Atr.h"

#include <trevalk/Exception.h>

#include "LogCapture.h"
#include "SmartcardTestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using trevalk::Smartcard::iso7816::Atr;
using trevalk::test::bytesFromHex;
using trevalk::test::hexFromBytes;

namespace
{

// Turns spaced hex text into a byte string and parses it; any exception from Create reaches the
// caller.
Atr parse(const std::string& hex)
{
    return Atr::Create(bytesFromHex<std::string>(hex));
}

// Well-formed answers-to-reset; TCK values worked out by hand (T0 XOR ... XOR TCK = 0).
struct ValidAtr
{
    const char* name;
    const char* input;
    const char* encoding; // the answer-to-reset without trailing bytes
    // Whether a TCK is expected; when it is, the TCK is the last byte of encoding.
    bool tck;
    const char* historical;
    // The protocols getProtocols must report. A T=15 indication adds none, as the t15AloneNeedsTck
    // row shows.
    std::set<unsigned int> protocols;
};

// The rows expect a TCK wherever T=1 or T=15 is indicated and none where only T=0 is. Bytes after
// the computed end are left out of the encoding. Example: in 3B 80 01 81, T0 0x80 announces TD1
// and no historical bytes, TD1 0x01 indicates T=1 with no further characters, and TCK 0x81 makes
// 80 XOR 01 XOR 81 zero.
const ValidAtr kValid[] = {
    {"shortest", "3B 00", "3B 00", false, "", {0}},
    {"trailingByteIgnored", "3B 00 FF", "3B 00", false, "", {0}},
    {"tsNotExamined", "00 00", "00 00", false, "", {0}},
    {"historicalBytesOnly", "3B 02 41 42", "3B 02 41 42", false, "41 42", {0}},
    {"fifteenHistoricalBytes",
     "3B 0F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     "3B 0F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     false,
     "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     {0}},
    {"t0OnlyWithInterfaceCharacters",
     "3B 93 11 40 0A 41 42 43",
     "3B 93 11 40 0A 41 42 43",
     false,
     "41 42 43",
     {0}},
    {"t0IndicatedTwice", "3B 80 80 00", "3B 80 80 00", false, "", {0}},
    {"t1", "3B 80 01 81", "3B 80 01 81", true, "", {1}},
    {"t1TrailingBytesIgnored", "3B 80 01 81 99 98", "3B 80 01 81", true, "", {1}},
    {"t1ThreeLevelsAndHistoricalBytes",
     "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7",
     "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7",
     true,
     "4A 43 4F 50 76 32 34 31",
     {1}},
    {"t0AndT1", "3B 80 80 01 01", "3B 80 80 01 01", true, "", {0, 1}},
    {"t15AloneNeedsTck", "3B 80 0F 8F", "3B 80 0F 8F", true, "", {}},
    // T=0 together with T=15 requires TCK as well.
    {"t0AndT15NeedTck", "3B 80 80 0F 0F", "3B 80 80 0F 0F", true, "", {0}},
    {"t0AndT15WithGlobalTA3", "3B 80 80 1F 03 1C", "3B 80 80 1F 03 1C", true, "", {0}},
    {"fourLevels", "3B 80 80 80 80 01 01", "3B 80 80 80 80 01 01", true, "", {0, 1}},
    {"allSixteenInterfaceCharactersAndATrailingByte",
     "3B F0 A1 B1 C1 F1 A2 B2 C2 F1 A3 B3 C3 F1 A4 B4 C4 01 04 19",
     "3B F0 A1 B1 C1 F1 A2 B2 C2 F1 A3 B3 C3 F1 A4 B4 C4 01 04",
     true,
     "",
     {1}},
};

// Lets gtest print the row's input hex instead of the raw bytes of the struct.
void PrintTo(const ValidAtr& row, std::ostream* os)
{
    *os << row.input;
}

class ValidAtrTest : public ::testing::TestWithParam<ValidAtr>
{
};

TEST_P(ValidAtrTest, ParsesAndEncodesUpToItsEnd)
{
    const ValidAtr& row = GetParam();
    const std::string expected = bytesFromHex<std::string>(row.encoding);
    const Atr atr = parse(row.input);

    // The encoding ends at the ATR's computed end, not at the end of the input.
    EXPECT_EQ(hexFromBytes(expected), hexFromBytes(atr.serialize()));
    EXPECT_EQ(expected.size(), atr.serializedSize());
    // out starts non-empty to show that this serializeTo replaces the content, unlike Triple's
    // appending form, and returns the ATR's size.
    std::string out = "previous content";
    EXPECT_EQ(expected.size(), atr.serializeTo(out));
    EXPECT_EQ(hexFromBytes(expected), hexFromBytes(out));

    EXPECT_EQ(row.tck, atr.hasTCK());
    if (row.tck)
    {
        EXPECT_EQ(static_cast<unsigned char>(expected.back()), atr.getTCK().get());
    }
    EXPECT_EQ(hexFromBytes(bytesFromHex<std::string>(row.historical)),
              hexFromBytes(atr.getHistoricalBytes()));
    EXPECT_EQ(row.protocols, atr.getProtocols());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ValidAtrTest, ::testing::ValuesIn(kValid),
                         [](const ::testing::TestParamInfo<ValidAtr>& info)
                         { return std::string(info.param.name); });

struct RefusedAtr
{
    const char* name;
    const char* input;
    bool length; // LengthException, else InvalidDataException
    // The exact what() text, which must also appear once in the captured log after the exception
    // class name.
    const char* message;
};

// Length errors name the minimum known when the bytes ran out. For 3B 02 41, T0 announces two
// historical bytes, so four bytes are needed in all.
const RefusedAtr kRefused[] = {
    {"empty", "", true, "invalid buffer size ('0'). Expected at least 2."},
    {"oneByte", "3B", true, "invalid buffer size ('1'). Expected at least 2."},
    {"historicalByteMissing", "3B 02 41", true, "invalid buffer size ('3'). Expected at least 4."},
    {"tckMissing", "3B 80 01", true, "invalid buffer size ('3'). Expected at least 4."},
    // With T=15 next to T=0 a TCK must follow.
    {"tckMissingAfterT0AndT15", "3B 80 80 0F", true, "invalid buffer size ('4'). Expected at least 5."},
    {"td4Missing", "3B 80 80 80 80", true, "invalid buffer size ('5'). Expected at least 6."},
    {"td4AnnouncesFifthLevel", "3B 80 80 80 80 10", false,
     "does not support interface characters with index greater than 4"},
    {"td4AnnouncesTD5", "3B 80 80 80 80 81 01", false,
     "does not support interface characters with index greater than 4"},
    {"badTck", "3B 80 01 80", false, "atr checksum character (tck) is invalid"},
    {"badTckAfterT0AndT15", "3B 80 80 0F 00", false, "atr checksum character (tck) is invalid"},
    {"badTckLongAtr", "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B6", false,
     "atr checksum character (tck) is invalid"},
    {"historicalByteChanged", "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 32 B7", false,
     "atr checksum character (tck) is invalid"},
};

void PrintTo(const RefusedAtr& row, std::ostream* os)
{
    *os << row.input;
}

class RefusedAtrTest : public ::testing::TestWithParam<RefusedAtr>
{
};

TEST_P(RefusedAtrTest, IsRefusedWithItsThrowLine)
{
    const RefusedAtr& row = GetParam();
    trevalk::test::LogCapture capture;
    try
    {
        parse(row.input);
        FAIL() << "accepted " << row.input;
    }
    catch (const trevalk::LengthException& e)
    {
        EXPECT_TRUE(row.length);
        EXPECT_STREQ(row.message, e.what());
    }
    catch (const trevalk::InvalidDataException& e)
    {
        EXPECT_FALSE(row.length);
        EXPECT_STREQ(row.message, e.what());
    }
    // Each throw is logged once, as the class name, a colon and the message.
    const std::string className = row.length ? "LengthException" : "InvalidDataException";
    EXPECT_EQ(1u, capture.count(className + ": " + row.message));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAtrTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedAtr>& info)
                         { return std::string(info.param.name); });

// Every prefix of a valid answer-to-reset is too short; the minimum named is
// the one known at the level the parser reached (worked out by hand).
struct Truncation
{
    const char* name;
    const char* full;
    std::vector<std::size_t> minimumForPrefix; // index: prefix length
};

// A level's characters, historical bytes included, are checked before that level's TD is read. In
// t0WithHistoricalBytes, T0 0x93 asks for TA1, TD1 and three historical bytes, so every prefix of
// 2 to 6 bytes is told 7. Only at 7 bytes does TD1 0x40 add TC2, for 8. In fourLevels each TD of
// 0x80 adds one more byte.
const Truncation kTruncations[] = {
    {"t0WithHistoricalBytes", "3B 93 11 40 0A 41 42 43", {2, 2, 7, 7, 7, 7, 7, 8}},
    {"fourLevels", "3B 80 80 80 80 01 01", {2, 2, 3, 4, 5, 6, 7}},
    {"t1ThreeLevels",
     "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7",
     {2, 2, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 17, 17, 18}},
    {"allSixteen",
     "3B F0 A1 B1 C1 F1 A2 B2 C2 F1 A3 B3 C3 F1 A4 B4 C4 01 04",
     {2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14, 18, 18, 18, 18, 19}},
    {"t0AndT15", "3B 80 80 0F 0F", {2, 2, 3, 4, 5}},
};

void PrintTo(const Truncation& row, std::ostream* os)
{
    *os << row.full;
}

class TruncatedAtrTest : public ::testing::TestWithParam<Truncation>
{
};

TEST_P(TruncatedAtrTest, EveryPrefixIsTooShort)
{
    const Truncation& row = GetParam();
    const std::string full = bytesFromHex<std::string>(row.full);
    ASSERT_EQ(full.size(), row.minimumForPrefix.size());
    // Every prefix from zero bytes up to one byte short must throw LengthException; the full bytes
    // then parse and encode unchanged.
    for (std::size_t length = 0; length < full.size(); ++length)
    {
        const std::string expected = "invalid buffer size ('" + std::to_string(length) +
                                     "'). Expected at least " + std::to_string(row.minimumForPrefix[length]) +
                                     ".";
        try
        {
            Atr::Create(full.substr(0, length));
            // ADD_FAILURE, unlike FAIL, lets the loop continue, so every accepted prefix is
            // reported.
            ADD_FAILURE() << "prefix of " << length << " bytes accepted";
        }
        catch (const trevalk::LengthException& e)
        {
            EXPECT_EQ(expected, e.what()) << "prefix of " << length << " bytes";
        }
    }
    EXPECT_EQ(hexFromBytes(full), hexFromBytes(Atr::Create(full).serialize()));
}

INSTANTIATE_TEST_SUITE_P(Prefixes, TruncatedAtrTest, ::testing::ValuesIn(kTruncations),
                         [](const ::testing::TestParamInfo<Truncation>& info)
                         { return std::string(info.param.name); });

TEST(AtrTest, GettersGiveEachCharacterAndZeroForAbsentOnes)
{
    const Atr all = parse("3B F0 A1 B1 C1 F1 A2 B2 C2 F1 A3 B3 C3 F1 A4 B4 C4 01 04");
    // All sixteen interface characters and the TCK are present here. TD1 is F1, so its low nibble
    // gives protocol 1.
    EXPECT_EQ(0x3B, all.getTS().get());
    EXPECT_EQ(0xF0, all.getT0().get());
    EXPECT_EQ(0u, all.getT0().getHistoricalByteCount());
    const unsigned char expected[16] = {0xA1, 0xB1, 0xC1, 0xF1, 0xA2, 0xB2, 0xC2, 0xF1,
                                        0xA3, 0xB3, 0xC3, 0xF1, 0xA4, 0xB4, 0xC4, 0x01};
    const unsigned char actual[16] = {
        all.getTA1().get(), all.getTB1().get(), all.getTC1().get(), all.getTD1().get(),
        all.getTA2().get(), all.getTB2().get(), all.getTC2().get(), all.getTD2().get(),
        all.getTA3().get(), all.getTB3().get(), all.getTC3().get(), all.getTD3().get(),
        all.getTA4().get(), all.getTB4().get(), all.getTC4().get(), all.getTD4().get()};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(expected[i], actual[i]) << "character " << i;
    const bool presentAll[17] = {all.hasTA1(), all.hasTB1(), all.hasTC1(), all.hasTD1(), all.hasTA2(),
                                 all.hasTB2(), all.hasTC2(), all.hasTD2(), all.hasTA3(), all.hasTB3(),
                                 all.hasTC3(), all.hasTD3(), all.hasTA4(), all.hasTB4(), all.hasTC4(),
                                 all.hasTD4(), all.hasTCK()};
    for (int i = 0; i < 17; ++i)
        EXPECT_TRUE(presentAll[i]) << "character " << i;
    EXPECT_EQ(0x04, all.getTCK().get());
    EXPECT_EQ(1u, all.getTD1().getProtocol());

    // TA1, TD1 and TC2 only.
    const Atr some = parse("3B 93 11 40 0A 41 42 43");
    EXPECT_EQ(3u, some.getT0().getHistoricalByteCount());
    EXPECT_TRUE(some.hasTA1());
    EXPECT_EQ(0x11, some.getTA1().get());
    EXPECT_TRUE(some.hasTD1());
    EXPECT_EQ(0x40, some.getTD1().get());
    EXPECT_TRUE(some.hasTC2());
    EXPECT_EQ(0x0A, some.getTC2().get());
    const bool presentSome[14] = {some.hasTB1(), some.hasTC1(), some.hasTA2(), some.hasTB2(), some.hasTD2(),
                                  some.hasTA3(), some.hasTB3(), some.hasTC3(), some.hasTD3(), some.hasTA4(),
                                  some.hasTB4(), some.hasTC4(), some.hasTD4(), some.hasTCK()};
    for (int i = 0; i < 14; ++i)
        EXPECT_FALSE(presentSome[i]) << "character " << i;
    // Absent characters read as zero through their getters instead of throwing.
    EXPECT_EQ(0, some.getTB1().get());
    EXPECT_EQ(0, some.getTD2().get());
    EXPECT_EQ(0, some.getTD4().get());
    EXPECT_EQ(0, some.getTCK().get());
}

TEST(AtrTest, CreateOverloadsAgree)
{
    const std::string bytes = bytesFromHex<std::string>("3B 80 01 81 77");
    const unsigned char* data = trevalk::test::bytePointer(bytes);
    // All three overloads drop the trailing 77. A count of 3, or a null pointer with zero length,
    // is refused as too short.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(Atr::Create(bytes).serialize()));
    EXPECT_EQ("3B 80 01 81", hexFromBytes(Atr::Create(data, bytes.size()).serialize()));
    EXPECT_EQ("3B 80 01 81", hexFromBytes(Atr::Create(data, data + bytes.size()).serialize()));
    EXPECT_THROW(Atr::Create(data, 3), trevalk::LengthException);
    EXPECT_THROW(Atr::Create(nullptr, static_cast<std::size_t>(0)), trevalk::LengthException);
}

TEST(AtrTest, BufferEncodingZeroFillsTheRestAndRefusesShortBuffers)
{
    trevalk::test::LogCapture capture;
    const Atr atr = parse("3B 80 01 81");

    unsigned char buffer[10];
    std::fill(buffer, buffer + sizeof buffer, 0xEE);
    // Returns the ATR's size, 4, and zero-fills the other six bytes instead of leaving the EE
    // pattern there.
    EXPECT_EQ(4u, atr.serializeTo(buffer, sizeof buffer));
    EXPECT_EQ("3B 80 01 81 00 00 00 00 00 00",
              hexFromBytes(std::string(reinterpret_cast<char*>(buffer), sizeof buffer)));

    unsigned char exact[4] = {};
    EXPECT_EQ(4u, atr.serializeTo(exact, sizeof exact));
    EXPECT_EQ("3B 80 01 81", hexFromBytes(std::string(reinterpret_cast<char*>(exact), sizeof exact)));

    unsigned char small[3] = {0xEE, 0xEE, 0xEE};
    try
    {
        atr.serializeTo(small, sizeof small);
        FAIL() << "3-byte buffer accepted";
    }
    catch (const trevalk::LengthException& e)
    {
        EXPECT_STREQ("buffer too small", e.what());
    }
    // The size is checked before anything is written, so the EE pattern survives the refusal.
    EXPECT_EQ("EE EE EE", hexFromBytes(std::string(reinterpret_cast<char*>(small), sizeof small)));
    EXPECT_TRUE(capture.contains("LengthException: buffer too small"));
}

TEST(AtrTest, CopyEncodesLikeItsSource)
{
    const Atr source = parse("3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7");
    const Atr copy(source);
    EXPECT_EQ(hexFromBytes(source.serialize()), hexFromBytes(copy.serialize()));
    EXPECT_EQ(source.serializedSize(), copy.serializedSize());
    EXPECT_EQ(0xFE, copy.getTA3().get());
    EXPECT_EQ(source.getHistoricalBytes(), copy.getHistoricalBytes());
}

TEST(AtrTest, CalculatedTckLeavesOutTsAndTheLastByte)
{
    // The TCK is the XOR of the bytes from T0 up to the one before the last, whatever that last
    // byte is. Here 02 XOR 41 = 43, 80 XOR 01 = 81, and 80 XOR 80 XOR 0F = 0F.
    EXPECT_EQ(0x43, parse("3B 02 41 42").calculateTck().get());
    EXPECT_EQ(0x81, parse("3B 80 01 81").calculateTck().get());
    EXPECT_EQ(0x0F, parse("3B 80 80 0F 0F").calculateTck().get());

    trevalk::test::LogCapture capture;
    try
    {
        // Once TS and the last byte are left out of 3B 00, nothing remains to combine, and
        // calculateTck throws.
        parse("3B 00").calculateTck();
        FAIL() << "2-byte encoding accepted";
    }
    catch (const trevalk::InternalErrorException& e)
    {
        EXPECT_STREQ("internal error on atr serialization", e.what());
    }
    EXPECT_TRUE(capture.contains("InternalErrorException: internal error on atr serialization"));
}

TEST(AtrTest, Td4RefusesAnyOfTheHighBits)
{
    // TD4 may carry a protocol in its low nibble but must have no bit set in its high nibble,
    // since no fifth level of characters is supported. A default TD4 is zero.
    for (unsigned int high = 1; high < 16; ++high)
        EXPECT_THROW(Atr::TD4(static_cast<unsigned char>(high << 4)), trevalk::InvalidDataException) << high;
    EXPECT_EQ(0x0F, Atr::TD4(0x0F).get());
    EXPECT_EQ(1u, Atr::TD4(0x01).getProtocol());
    EXPECT_EQ(0, Atr::TD4().get());
}

TEST(AtrTest, CreateIsTraced)
{
    trevalk::test::LogCapture capture;
    parse("3B 80 01 81");
    // One entry and one exit line for Create, one entry line for calculateTck for this T=1 ATR,
    // and the class's logger name in the captured records.
    EXPECT_EQ(1u, capture.count("--> trevalk::Smartcard::iso7816::Atr::Create"));
    EXPECT_EQ(1u, capture.count("<-- trevalk::Smartcard::iso7816::Atr::Create"));
    EXPECT_EQ(1u, capture.count("--> trevalk::Smartcard::iso7816::Atr::calculateTck"));
    EXPECT_TRUE(capture.contains("trevalk.Smartcard.iso7816.Atr"));
}

} // namespace
