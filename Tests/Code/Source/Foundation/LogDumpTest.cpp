/*
 * Checks the hex dump written by TREVALK_DUMP. The dump is one log record: its first line is the
 * message, followed by lines of up to 32 bytes, each with a four-digit hex offset, the hex values
 * and a character column that shows unprintable bytes as dots. The source location follows the
 * last line after a comma. dumpOf logs one dump through a LogCapture and splits the record back
 * into these parts for the tests to compare.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <gtest/gtest.h>

#include <vector>

using namespace trevalk;
using trevalk::test::LogCapture;
using trevalk::test::parseLogLine;
using trevalk::test::splitLines;

namespace
{
struct Dump
{
    std::string firstLine;              // prefix and message text
    std::vector<std::string> dumpTexts; // text column of each dump line
    std::string location;
};

// Dumps bytes and takes the record apart: the message line, then one full
// line per dump line, the last of them followed by ", " and the location.
Dump dumpOf(const std::vector<unsigned char>& bytes, const std::string& text = "received")
{
    LogCapture capture;
    Logger logger("trevalk.Test.Dump");
    TREVALK_DUMP(logger, 7, text, bytes.data(), bytes.size());
    const auto records = capture.records();
    Dump dump;
    // Anything other than one record leaves the Dump empty, so the caller's size checks fail.
    if (records.size() != 1)
        return dump;
    const auto lines = splitLines(records[0]);
    dump.firstLine = lines.at(0);
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        const auto line = parseLogLine(lines[i]);
        // Each dump line parses like a full log line; only the last one carries the location,
        // which is cut off here.
        std::string dumpText = line.text;
        if (i + 1 == lines.size())
        {
            const std::string tail = ", " + line.location;
            EXPECT_EQ(tail, dumpText.substr(dumpText.size() - tail.size()))
                << "last line ends with the location";
            dumpText.resize(dumpText.size() - tail.size());
        }
        EXPECT_EQ("Debug      ", line.level);
        dump.dumpTexts.push_back(dumpText);
        dump.location = line.location;
    }
    return dump;
}
} // namespace

TEST(LogDumpTest, ThreeBytesMakeOneLineWithFillerBeforeTheCharacters)
{
    const Dump dump = dumpOf({0x41, 0x00, 0x7E});
    ASSERT_EQ(1u, dump.dumpTexts.size());
    // The character column starts at 104: 6 for the offset and its two spaces, 3 per byte for 32
    // bytes, 1 after the eighth byte and 1 before the characters. For three bytes this is
    // 6+9+1+87+1.
    EXPECT_EQ("0000  41 00 7E " + std::string(1, ' ') + std::string(29 * 3, ' ') + " A.~", dump.dumpTexts[0]);
    EXPECT_EQ("received", parseLogLine(dump.firstLine + ", x").text);
    EXPECT_EQ(0u, dump.location.find("LogDumpTest.cpp("));
}

TEST(LogDumpTest, ThirtyThreeBytesMakeTwoLinesWithHexOffsets)
{
    std::vector<unsigned char> bytes;
    for (unsigned char b = 0x20; b <= 0x40; ++b)
        bytes.push_back(b);
    const Dump dump = dumpOf(bytes);
    ASSERT_EQ(2u, dump.dumpTexts.size());
    EXPECT_EQ("0000  20 21 22 23 24 25 26 27  28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A 3B 3C "
              "3D 3E 3F "
              "  !\"#$%&'()*+,-./0123456789:;<=>?",
              dump.dumpTexts[0]);
    // Offset 0020 is byte 32. The lone byte still leaves the gap after the eighth slot and pads
    // the 31 missing bytes.
    EXPECT_EQ("0020  40  " + std::string(31 * 3, ' ') + " @", dump.dumpTexts[1]);
}

TEST(LogDumpTest, CharacterColumnStandsAtTheSamePlaceForEveryLength)
{
    for (std::size_t count : {1u, 7u, 8u, 9u, 31u, 32u})
    {
        const Dump dump = dumpOf(std::vector<unsigned char>(count, 'x'));
        ASSERT_EQ(1u, dump.dumpTexts.size()) << count;
        const std::string& text = dump.dumpTexts[0];
        EXPECT_EQ(104u, text.size() - count) << count;
        EXPECT_EQ(std::string(count, 'x'), text.substr(104)) << count;
    }
}

TEST(LogDumpTest, NonPrintableBytesShowAsDots)
{
    const Dump dump = dumpOf({0x1F, 0x7F, 0x80, 0x20, 0x7E, 0xFF, 0x0A});
    ASSERT_EQ(1u, dump.dumpTexts.size());
    // Only bytes 0x20 to 0x7E print as themselves, here a space and a tilde; the rest show as
    // dots.
    EXPECT_EQ("0000  1F 7F 80 20 7E FF 0A  " + std::string(25 * 3, ' ') + " ... ~..", dump.dumpTexts[0]);
}

TEST(LogDumpTest, ALongBufferShowsItsFirst256BytesAndItsSize)
{
    const Dump full = dumpOf(std::vector<unsigned char>(256, 0xAB));
    ASSERT_EQ(8u, full.dumpTexts.size()) << "256 bytes are shown whole";
    EXPECT_EQ(0u, full.dumpTexts[7].find("00E0  AB AB"));

    // Past 256 bytes, a ninth line gives the full decimal size, 65569 for 0x10021, and byte 256
    // must appear nowhere.
    for (std::size_t length : {std::size_t(257), std::size_t(0x10021)})
    {
        std::vector<unsigned char> bytes(length, 0xAB);
        bytes[256] = 0xCD; // the first byte not shown
        const Dump dump = dumpOf(bytes);
        ASSERT_EQ(9u, dump.dumpTexts.size()) << length;
        EXPECT_EQ(0u, dump.dumpTexts[7].find("00E0  AB AB")) << length;
        EXPECT_EQ("... " + std::to_string(length) + " bytes, the first 256 shown", dump.dumpTexts[8]);
        for (const std::string& text : dump.dumpTexts)
            EXPECT_EQ(std::string::npos, text.find("CD")) << text;
    }
}

TEST(LogDumpTest, EmptyDumpLeavesTextAndOneLineFeed)
{
    LogCapture capture;
    Logger logger("trevalk.Test.Dump");
    // The macro sits on the next line, so its location names line + 1.
    const int line = __LINE__ + 1;
    TREVALK_DUMP(logger, 7, "nothing", "", 0);
    const auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    const std::string tail = "nothing\n, LogDumpTest.cpp(" + std::to_string(line) + ")";
    ASSERT_GE(records[0].size(), tail.size());
    EXPECT_EQ(tail, records[0].substr(records[0].size() - tail.size()));
}

TEST(LogDumpTest, DumpLinesAreIndentedWithTheMessage)
{
    LogCapture capture;
    Logger logger("trevalk.Test.Dump");
    {
        TREVALK_METHOD_TRACER(logger, "trevalk::Test::dumpInScope");
        const unsigned char bytes[] = {0x3B, 0x8F};
        TREVALK_DUMP(logger, 7, "atr", bytes, sizeof bytes);
    }
    const auto records = capture.records();
    // The tracer writes its own records before and after the dump, so the dump is the middle
    // record.
    ASSERT_EQ(3u, records.size());
    const auto lines = splitLines(records[1]);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("    atr", parseLogLine(lines[0] + ", x").text);
    // Both the message and its dump lines carry the tracer's four-space indent.
    EXPECT_EQ(0u, parseLogLine(lines[1]).text.find("    0000  3B 8F  "));
}

TEST(LogDumpTest, DisabledPriorityDumpsNothing)
{
    LogCapture capture(6);
    Logger logger("trevalk.Test.Dump");
    // Called directly at priority 7 while the capture is made with 6, and no record appears.
    logger.dump("Here.cpp(1)", "hidden", "abc", 3, 7);
    EXPECT_TRUE(capture.records().empty());
}
