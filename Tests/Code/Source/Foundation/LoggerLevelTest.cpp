/*
 * Checks how level names become numbers, how a per-name level table is built, and how the table
 * reaches loggers. Names in any case map to 0 (none) through 8 (trace). Any other text, including
 * padded names and digits, gives 0 and one warning from the logger named trevalk.Logger. The table
 * keeps the first level added for a name. After setLoggerLogLevels, a logger created with a listed
 * name, or a dotted step below it, takes that level, while loggers that already existed below keep
 * theirs.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <gtest/gtest.h>

using namespace trevalk;
using trevalk::test::LogCapture;

TEST(ParseLogLevelTest, NamesInAnyCaseGiveTheirLevel)
{
    const struct
    {
        const char* name;
        int level;
    } cases[] = {{"NONE", 0},   {"FATAL", 1},       {"critical", 2}, {"Error", 3}, {"WARNING", 4},
                 {"notice", 5}, {"INFORMATION", 6}, {"debug", 7},    {"Debug", 7}, {"DEBUG", 7},
                 {"dEbUg", 7},  {"TRACE", 8},       {"trace", 8}};
    LogCapture capture;
    for (const auto& c : cases)
        EXPECT_EQ(c.level, parseLogLevel(c.name)) << c.name;
    // No warning is recorded, so every listed spelling counts as valid.
    EXPECT_EQ(0u, capture.count("invalid log level"));
}

TEST(ParseLogLevelTest, UnknownNamesGiveNoneWithAWarning)
{
    LogCapture capture;
    // Spaces are not trimmed, "7" is not read as a number, and "INFO" does not stand for
    // "INFORMATION", so each of these gives 0.
    for (const char* name : {" DEBUG", "DEBUG ", "verbose", "", "7", "INFO"})
    {
        // Clearing before each name makes the single-record check below belong to that name alone.
        capture.clear();
        EXPECT_EQ(0, parseLogLevel(name)) << "'" << name << "'";
        const auto records = capture.records();
        ASSERT_EQ(1u, records.size()) << "'" << name << "'";
        const auto line = trevalk::test::parseLogLine(records[0]);
        EXPECT_EQ(std::string("invalid log level '") + name + "' (using 'none')", line.text);
        // The level column is padded to eleven characters, hence the trailing spaces.
        EXPECT_EQ("Warning    ", line.level);
        // The name column is padded as well, so only its start is compared.
        EXPECT_EQ(0u, line.name.find("trevalk.Logger "));
    }
}

TEST(LoggerLoglevelConfigTest, FirstLevelOfANameIsKept)
{
    LoggerLoglevelConfig config;
    config.add("trevalk.pcsc.KW7R", 3);
    config.add("trevalk.pcsc.KW7R", 8);
    // The 8 and the "TRACE" are ignored because KW7R already holds 3. Likewise, Smartcard keeps 7
    // from "debug" and drops the later 1.
    config.add("trevalk.pcsc.KW7R", "TRACE");
    config.add("trevalk.Smartcard", "debug");
    config.add("trevalk.Smartcard", 1);

    const LoggerLoglevelConfig::Levels expected = {{"trevalk.Smartcard", 7}, {"trevalk.pcsc.KW7R", 3}};
    EXPECT_EQ(expected, config.getLevels());
}

TEST(LoggerLoglevelConfigTest, EveryEntryWithAnInvalidLevelNameIsReported)
{
    LogCapture capture;
    LoggerLoglevelConfig config;
    config.add("trevalk.pcsc.KW7R", "LOUD");
    config.add("trevalk.pcsc.KW7R", "QUIET");
    config.add("trevalk.pcsc.KW7R", "LOUD");
    config.add("trevalk.pcsc.KW7R", "TRACE");

    const std::vector<std::string> expected = {"invalid log level 'LOUD' (using 'none')",
                                               "invalid log level 'QUIET' (using 'none')",
                                               "invalid log level 'LOUD' (using 'none')"};
    // The repeated LOUD is reported a second time, while the valid TRACE adds no line.
    EXPECT_EQ(expected, trevalk::test::textsOf(capture.records()));
    // The first level stays.
    const LoggerLoglevelConfig::Levels levels = {{"trevalk.pcsc.KW7R", 0}};
    EXPECT_EQ(levels, config.getLevels());
}

TEST(LoggerLevelTableTest, EntriesSetTheirLoggersAndChildrenCreatedLaterInherit)
{
    // Created before the table is set, so it keeps the default level 6, as checked below, instead
    // of taking 3.
    Logger existingChild("trevalk.Table.Area.Existing");
    LoggerLoglevelConfig config;
    config.add("trevalk.Table.Area", 3);
    Logger::setLoggerLogLevels(config);

    Logger area("trevalk.Table.Area");
    Logger laterChild("trevalk.Table.Area.Later");
    Logger grandChild("trevalk.Table.Area.Later.Deep");
    Logger other("trevalk.Table.Other");

    // Level 3 lets priorities up to 3 pass, so is(3) is true and is(4) is false.
    EXPECT_TRUE(area.is(3));
    EXPECT_FALSE(area.is(4));
    EXPECT_TRUE(laterChild.is(3));
    EXPECT_FALSE(laterChild.is(4));
    EXPECT_FALSE(grandChild.is(4));
    // Loggers that existed below the name keep their level.
    EXPECT_TRUE(existingChild.is(6));
    EXPECT_TRUE(other.is(6));
    EXPECT_FALSE(other.is(7));
}

TEST(LoggerLevelTableTest, SetLogLevelLeavesTableLoggersAtTheirLevel)
{
    LoggerLoglevelConfig config;
    config.add("trevalk.Table.Quiet", "ERROR");
    config.add("trevalk.Table.Loud", "TRACE");
    Logger::setLoggerLogLevels(config);
    Logger quiet("trevalk.Table.Quiet");
    Logger loud("trevalk.Table.Loud");
    Logger plain("trevalk.Table.Plain");

    // The global level moves only loggers without a table entry: Quiet stays at 3 and Loud at 8.
    Logger::setLogLevel(4);
    EXPECT_EQ(4, Logger::getLogLevel());
    EXPECT_TRUE(quiet.is(3));
    EXPECT_FALSE(quiet.is(4));
    EXPECT_TRUE(loud.is(8));
    EXPECT_TRUE(plain.is(4));
    EXPECT_FALSE(plain.is(5));

    Logger::setLogLevel("debug");
    EXPECT_EQ(7, Logger::getLogLevel());
    EXPECT_TRUE(plain.is(7));
    EXPECT_FALSE(quiet.is(4));

    // A new table replaces the old one; a logger of the old table keeps its
    // level until the next setLogLevel.
    Logger::setLoggerLogLevels(LoggerLoglevelConfig());
    EXPECT_FALSE(quiet.is(4));
    // The next global level does reach the former table loggers. Quiet rises to 6, and Loud drops
    // from 8 to 6, so is(7) fails.
    Logger::setLogLevel(6);
    EXPECT_TRUE(quiet.is(6));
    EXPECT_FALSE(loud.is(7));
}

TEST(LoggerLevelTableTest, LoggersOfOneNameShareTheirLevel)
{
    Logger first("trevalk.Table.Shared");
    Logger second("trevalk.Table.Shared");
    Logger copy(first);
    Logger assigned("trevalk.Table.Else");
    // Assignment takes over first's name, so assigned also reports trevalk.Table.Shared and gets
    // its table level.
    assigned = first;

    LoggerLoglevelConfig config;
    config.add("trevalk.Table.Shared", 2);
    Logger::setLoggerLogLevels(config);

    for (const Logger* logger : {&first, &second, &copy, &assigned})
    {
        EXPECT_EQ("trevalk.Table.Shared", logger->getName());
        EXPECT_TRUE(logger->is(2));
        EXPECT_FALSE(logger->is(3));
    }
}

TEST(LoggerLevelTableTest, NewLoggerTakesLevelOfNearestExistingAncestor)
{
    Logger driver("trevalk.pcsc.KW7R");
    LoggerLoglevelConfig config;
    config.add("trevalk.pcsc.KW7R", 8);
    Logger::setLoggerLogLevels(config);

    // Created after the table and one dotted step below KW7R, so it inherits 8.
    Logger below("trevalk.pcsc.KW7R.Device");
    Logger sibling("trevalk.pcsc.KW7RX");
    EXPECT_TRUE(below.is(8));
    // Not a dotted step below: inherits from "trevalk.pcsc" or the root.
    EXPECT_FALSE(sibling.is(7));
}
