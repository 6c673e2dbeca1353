/*
 * Checks the layout of each log line and the handling of outputs. A line holds the UTC date and
 * time with milliseconds, and the thread number right-aligned in five characters, 0 on the main
 * thread. It then holds the logger name padded to the widest name logged so far (at least 32), the
 * level name padded to eleven, the text, and the file with its line. Other tests cover rejected
 * priorities, level 0, the default level 6, a throwing output, removing outputs and console
 * output.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

using namespace trevalk;
using trevalk::test::LogCapture;
using trevalk::test::parseLogLine;

namespace
{
// Wraps a lambda in the Runnable interface that Poco::Thread::start takes.
struct FunctionRunnable : Poco::Runnable
{
    explicit FunctionRunnable(std::function<void()> function) : mFunction(std::move(function)) {}
    void run() override { mFunction(); }
    std::function<void()> mFunction;
};

// An output whose every write fails.
class FailingChannel : public Poco::Channel
{
public:
    // Each call is counted before throwing, so the test can see that the logger kept calling this
    // output.
    void log(const Poco::Message&) override
    {
        ++mCalls;
        throw std::runtime_error("disk full");
    }
    int mCalls = 0;

protected:
    // Poco channels are reference counted and released through Poco::AutoPtr, so the destructor is
    // not public.
    ~FailingChannel() override {}
};
} // namespace

TEST(LogLineFormatTest, LineHasEveryColumnAndUtcTime)
{
    // A zone far from UTC, so that a local-time stamp would show.
    setenv("TZ", "XYZ-5:30", 1);
    // tzset makes the C library read the new TZ before the line is formatted.
    tzset();
    LogCapture capture;
    Logger logger("trevalk.Test.Format");

    const std::time_t before = std::time(nullptr);
    // This line number is compared with the location column.
    const int line = __LINE__ + 1;
    TREVALK_LOG(logger, 6, "hello, world");
    const std::time_t after = std::time(nullptr);

    const auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    // The name has 19 characters, and at least 13 spaces bring it to the 32-character minimum
    // width.
    const std::regex format(
        R"(^(\d{4})-(\d{2})-(\d{2}), (\d{2}):(\d{2}):(\d{2})\.\d{3},     0, )"
        R"(trevalk\.Test\.Format {13,}, Information, hello, world, LoggerTest\.cpp\((\d+)\)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(records[0], match, format)) << records[0];
    EXPECT_EQ(std::to_string(line), match[7].str());

    // timegm reads the stamp back as UTC. A stamp written in the +5:30 zone would fall outside the
    // before/after window.
    std::tm stamp{};
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    const std::time_t logged = timegm(&stamp);
    EXPECT_LE(before, logged);
    EXPECT_GE(after, logged);
}

TEST(LogLineFormatTest, ThreadColumnIsPocoThreadNumberRightAlignedInFive)
{
    LogCapture capture;
    Logger logger("trevalk.Test.Thread");
    Poco::Thread thread;
    FunctionRunnable job([&] { TREVALK_LOG(logger, 6, "from a pool thread"); });
    thread.start(job);
    thread.join();
    TREVALK_LOG(logger, 6, "from the main thread");

    const auto records = capture.records();
    ASSERT_EQ(2u, records.size());
    // The id must fit the five-character column. For example, id 3 is expected as four spaces
    // followed by "3".
    const std::string id = std::to_string(thread.id());
    ASSERT_LE(id.size(), 5u);
    EXPECT_EQ(std::string(5 - id.size(), ' ') + id, parseLogLine(records[0]).threadId);
    EXPECT_EQ("    0", parseLogLine(records[1]).threadId);
}

TEST(LogLineFormatTest, LevelColumnNamesThePriorityPaddedToEleven)
{
    LogCapture capture;
    Logger logger("trevalk.Test.Levels");
    const char* names[] = {"Fatal",  "Critical",    "Error", "Warning",
                           "Notice", "Information", "Debug", "Trace"};
    for (int priority = 1; priority <= 8; ++priority)
        TREVALK_LOG(logger, priority, "line");

    const auto records = capture.records();
    ASSERT_EQ(8u, records.size());
    for (int priority = 1; priority <= 8; ++priority)
    {
        std::string expected = names[priority - 1];
        // For example, "Error" gets six spaces, while "Information" already fills all eleven
        // characters.
        expected.resize(11, ' ');
        EXPECT_EQ(expected, parseLogLine(records[priority - 1]).level) << "priority " << priority;
    }
}

TEST(LogLineFormatTest, NameColumnWidensToLongestNameAndNeverNarrows)
{
    LogCapture capture;
    Logger shortName("trevalk.Short");
    const std::string longText = "trevalk.Smartcard.Vantix.Bluetooth.LongName"; // 43 characters
    Logger longName(longText);
    Logger middleName("trevalk.Smartcard.Vantix.Middle35x"); // 34 characters

    TREVALK_LOG(shortName, 6, "before");
    TREVALK_LOG(longName, 6, "long");
    TREVALK_LOG(shortName, 6, "after");
    TREVALK_LOG(middleName, 6, "middle");

    const auto records = capture.records();
    ASSERT_EQ(4u, records.size());
    // Before any long name is logged, the column is 32 wide: 13 characters plus 19 spaces.
    EXPECT_EQ("trevalk.Short" + std::string(32 - 13, ' '), parseLogLine(records[0]).name);
    EXPECT_EQ(longText, parseLogLine(records[1]).name);
    // After the 43-character name, the column stays 43 wide for the short name and for the
    // 34-character one.
    EXPECT_EQ("trevalk.Short" + std::string(43 - 13, ' '), parseLogLine(records[2]).name);
    EXPECT_EQ(43u, parseLogLine(records[3]).name.size());
}

TEST(LoggerTest, PriorityOutsideOneToEightIsRefused)
{
    Logger logger("trevalk.Test.Bounds");
    for (int priority : {0, 9, -1})
    {
        try
        {
            // Priorities 0, 9 and -1 make is() throw instead of returning false, and log and dump
            // throw the same exception.
            logger.is(priority);
            FAIL() << "is(" << priority << ") passed";
        }
        catch (const InternalErrorException& e)
        {
            EXPECT_STREQ("priority can not be matched", e.what());
        }
        EXPECT_THROW(logger.log("here(1)", "text", priority), InternalErrorException);
        EXPECT_THROW(logger.dump("here(1)", "text", "ab", 2, priority), InternalErrorException);
    }
}

TEST(LoggerTest, LevelZeroPassesNothing)
{
    LogCapture capture(0);
    Logger logger("trevalk.Test.Silent");
    for (int priority = 1; priority <= 8; ++priority)
    {
        EXPECT_FALSE(logger.is(priority));
        // Calls made without checking is() are dropped as well, so the capture stays empty.
        logger.log("here(1)", "unguarded", priority);
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST(LoggerTest, DefaultLevelIsInformation)
{
    Logger logger("trevalk.Test.Default");
    EXPECT_EQ(6, Logger::getLogLevel());
    // Six is Information, so Debug (7) does not pass.
    EXPECT_TRUE(logger.is(6));
    EXPECT_FALSE(logger.is(7));
}

TEST(LoggerTest, FailingOutputLosesOnlyItsOwnCopy)
{
    Poco::AutoPtr<FailingChannel> failing(new FailingChannel());
    Logger::addLogChannel(failing);
    // Added after the failing output, so it gets lines only if the logger carries on past the
    // exception.
    LogCapture capture; // added after the failing output
    Logger logger("trevalk.Test.Outputs");

    EXPECT_NO_THROW(TREVALK_LOG(logger, 6, "first"));
    EXPECT_NO_THROW(TREVALK_LOG(logger, 6, "second"));

    // Both lines reached both outputs, and the exception never left the log call.
    EXPECT_EQ(2, failing->mCalls);
    EXPECT_EQ(2u, capture.records().size());
    Logger::removeLogChannel(failing);
}

TEST(LoggerTest, RemovedOutputGetsNoMoreLines)
{
    Logger logger("trevalk.Test.Remove");
    std::size_t seen = 0;
    {
        LogCapture capture;
        TREVALK_LOG(logger, 6, "kept");
        // This removes the capture's output as well, so "dropped" is not recorded.
        Logger::removeLogChannels();
        TREVALK_LOG(logger, 6, "dropped");
        seen = capture.records().size();
    }
    EXPECT_EQ(1u, seen);
}

TEST(LoggerTest, ConsoleOutputWritesFormattedLinesToTheLogStream)
{
    std::ostringstream stream;
    // The console output writes to std::clog, so its buffer points at a string until the lines are
    // written and is restored before checking.
    std::streambuf* const previous = std::clog.rdbuf(stream.rdbuf());
    Logger::addConsoleChannel();
    Logger logger("trevalk.Test.Console");
    TREVALK_LOG(logger, 4, "visible");
    // Debug is above the default level 6, so only the warning line appears.
    TREVALK_LOG(logger, 7, "below the level");
    Logger::removeLogChannels();
    std::clog.rdbuf(previous);

    const auto lines = trevalk::test::splitLines(stream.str());
    ASSERT_EQ(1u, lines.size()) << stream.str();
    const auto line = parseLogLine(lines[0]);
    EXPECT_EQ("visible", line.text);
    EXPECT_EQ("Warning    ", line.level);
}
