// Logger::setLogChannels and setFileChannelConfig with the three outputs.
#include "Foundation/SystemLogChannel.h"
#include <trevalk/Log.h>
#include <trevalk/LoggerFileChannelConfig.h>
#include <trevalk/LoggerLogChannels.h>

#include "EventLogRecords.h"
#include "TempDirectory.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <syslog.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using trevalk::Logger;
using trevalk::test::EventLogRecords;
using trevalk::test::TempDirectory;

namespace
{
// A missing file reads as empty, so an output that never wrote reports false.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Captures std::clog for its scope.
class ClogCapture
{
public:
    // mText is declared before mPrevious, so it already exists when its buffer is swapped into
    // std::clog; the destructor restores the old buffer.
    ClogCapture() : mPrevious(std::clog.rdbuf(mText.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(mPrevious); }
    std::string text() const { return mText.str(); }

private:
    std::ostringstream mText;
    std::streambuf* mPrevious;
};

struct Outputs
{
    bool file;
    bool system;
    bool console;
};

// Logs one line through every output that preset selects and reports which received it.
Outputs outputsOf(const Logger::LogChannels& preset, const std::string& logFile)
{
    EventLogRecords events;
    ClogCapture console;
    ::unlink(logFile.c_str());
    // The preset takes effect here. The file removed just above is created anew only if the file
    // output is on, so a line from an earlier case cannot count.
    Logger::setLogChannels(preset);
    const Logger logger("trevalk.Test.Outputs");
    // Priority 3 passes log level 6 and is expected on the system output as LOG_ERR.
    TREVALK_LOG(logger, 3, "routed line");
    // Outputs are switched off again so that the next case starts from none.
    Logger::setLogChannels(Logger::LogChannels::NONE);
    // The system output must hold exactly one such record.
    return Outputs{readFile(logFile).find("routed line") != std::string::npos,
                   events.count("trevalk.Test.Outputs", LOG_ERR, "routed line") == 1,
                   console.text().find("routed line") != std::string::npos};
}
} // namespace

TEST(LogChannelsTest, EachPresetSelectsItsOutputs)
{
    TempDirectory directory;
    const std::string logFile = directory.path() + "/driver.log";
    // The file settings are stored once and applied at each setLogChannels inside outputsOf.
    Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", logFile, false));
    // Any priority up to 6 is logged, so the line at 3 is never filtered out.
    Logger::setLogLevel(6);

    const struct
    {
        const char* name;
        // Each preset is a static member of LogChannels, held here by reference.
        const Logger::LogChannels& preset;
        Outputs expected;
    } cases[] = {
        {"NONE", Logger::LogChannels::NONE, {false, false, false}},
        {"FILE", Logger::LogChannels::FILE, {true, false, false}},
        {"SYSTEM", Logger::LogChannels::SYSTEM, {false, true, false}},
        {"CONSOLE", Logger::LogChannels::CONSOLE, {false, false, true}},
        {"FILE_SYSTEM", Logger::LogChannels::FILE_SYSTEM, {true, true, false}},
        {"FILE_CONSOLE", Logger::LogChannels::FILE_CONSOLE, {true, false, true}},
        {"SYSTEM_CONSOLE", Logger::LogChannels::SYSTEM_CONSOLE, {false, true, true}},
        {"ALL", Logger::LogChannels::ALL, {true, true, true}},
    };
    for (const auto& c : cases)
    {
        // The preset's own flags are checked first, then where the line actually went.
        EXPECT_EQ(c.expected.file, c.preset.file()) << c.name;
        EXPECT_EQ(c.expected.system, c.preset.system()) << c.name;
        EXPECT_EQ(c.expected.console, c.preset.console()) << c.name;
        const Outputs received = outputsOf(c.preset, logFile);
        EXPECT_EQ(c.expected.file, received.file) << c.name;
        EXPECT_EQ(c.expected.system, received.system) << c.name;
        EXPECT_EQ(c.expected.console, received.console) << c.name;
    }
}

TEST(LogChannelsTest, TheFileOutputTakesTheSettingsStoredAtSetLogChannels)
{
    TempDirectory directory;
    const std::string first = directory.path() + "/first.log";
    const std::string second = directory.path() + "/second.log";
    Logger::setLogLevel(6);
    const Logger logger("trevalk.Test.File");

    Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", first, false));
    Logger::setLogChannels(Logger::LogChannels::FILE);
    TREVALK_LOG(logger, 6, "to the first file");
    // Stored settings reach the output only at the next setLogChannels.
    Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", second, false));
    TREVALK_LOG(logger, 6, "still the first file");
    Logger::setLogChannels(Logger::LogChannels::FILE);
    TREVALK_LOG(logger, 6, "to the second file");
    Logger::setLogChannels(Logger::LogChannels::NONE);

    const std::string firstText = readFile(first);
    EXPECT_NE(std::string::npos, firstText.find("to the first file"));
    EXPECT_NE(std::string::npos, firstText.find("still the first file"));
    // Nothing logged after the switch reaches the first file.
    EXPECT_EQ(std::string::npos, firstText.find("to the second file"));
    const std::string secondText = readFile(second);
    EXPECT_NE(std::string::npos, secondText.find("to the second file"));
    // The whole formatted line, logger name and location included.
    EXPECT_NE(std::string::npos, secondText.find("trevalk.Test.File"));
    EXPECT_NE(std::string::npos, secondText.find("LogChannelsTest.cpp("));
}

TEST(LogChannelsTest, EmptyTextsLeaveTheirPropertyUnsetAndInvalidOnesAreRefused)
{
    TempDirectory directory;
    const std::string logFile = directory.path() + "/driver.log";
    Logger::setLogLevel(6);

    // Empty times: not set, Poco's own setting stays; a bad text would throw.
    Logger::setFileChannelConfig(Logger::FileChannelConfig("", logFile, false));
    EXPECT_NO_THROW(Logger::setLogChannels(Logger::LogChannels::FILE));
    TREVALK_LOG(Logger("trevalk.Test.Empty"), 6, "written");
    EXPECT_NE(std::string::npos, readFile(logFile).find("written"));

    // The bad times text is accepted when it is stored and refused only when setLogChannels
    // applies it.
    Logger::setFileChannelConfig(Logger::FileChannelConfig("martian", logFile, false));
    EXPECT_THROW(Logger::setLogChannels(Logger::LogChannels::FILE), Poco::InvalidArgumentException);
    // Outputs are switched off so that later tests start with none.
    Logger::setLogChannels(Logger::LogChannels::NONE);
}

TEST(LogChannelsTest, SystemOutputWritesEachMessageUnderItsLoggersName)
{
    EventLogRecords events;
    // The channel is used directly, without a Logger, so each logger name comes from its
    // Poco::Message.
    Poco::AutoPtr<trevalk::SystemLogChannel> channel(new trevalk::SystemLogChannel());
    // Poco priorities map to syslog levels: warning to LOG_WARNING, information to LOG_INFO, fatal
    // to LOG_ALERT.
    channel->log(Poco::Message("trevalk.pcsc.KW7R", "first", Poco::Message::PRIO_WARNING));
    channel->log(Poco::Message("trevalk.Logger", "second", Poco::Message::PRIO_INFORMATION));
    channel->log(Poco::Message("trevalk.pcsc.KW7R", "third", Poco::Message::PRIO_FATAL));

    EXPECT_EQ(1u, events.count("trevalk.pcsc.KW7R", LOG_WARNING, "first"));
    EXPECT_EQ(1u, events.count("trevalk.Logger", LOG_INFO, "second"));
    EXPECT_EQ(1u, events.count("trevalk.pcsc.KW7R", LOG_ALERT, "third"));
    // Exactly three records, so no message was written twice or under another name.
    EXPECT_EQ(3u, events.records().size());
}
