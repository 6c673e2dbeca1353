/*
 * Tests the Configurator singleton: its static parser for log filter texts, and initialize(),
 * which reads the level, filter, file and forced ATR values from a registry key and sets logger
 * levels and the file and event-log outputs. The fixture ties a temporary registry tree, a log
 * file path inside it and a capture of event-log records together. Each test writes values, calls
 * initialize(), then checks levels, the log file's text and the captured records. Level numbers
 * follow Poco's scale (8 trace, 7 debug, 6 information, 4 warning, 3 error), with 0 for none.
 */
#include "Configurator.h"

#include <trevalk/Log.h>
#include <trevalk/LoggerLogChannels.h>

#include "EventLogRecords.h"
#include "LogCapture.h"
#include "TempRegistry.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using trevalk::Logger;
using trevalk::test::EventLogRecords;
using trevalk::test::TempRegistry;
using trevalk::windows::pcsc::Configurator;

namespace
{
// Every value goes under this key; keyFolder(kKey) is the directory that holds one file per value,
// so unlinking such a file makes that value missing.
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";

// A missing file gives an empty string, so counts on the text of a file never written come out 0.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes one past each hit, so matches may overlap: "aaa" holds "aa" twice.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Poco::Logger::get creates the logger when the name is unknown, so an unconfigured name still
// reads a level.
int levelOf(const std::string& logger)
{
    return Poco::Logger::get(logger).getLevel();
}

// Whether the parts stand in text in this order, each after the one before.
bool inOrder(const std::string& text, const std::vector<std::string>& parts)
{
    std::string::size_type at = 0;
    for (const std::string& part : parts)
    {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        // Skipping past the match keeps the parts from overlapping: text "ab" with parts "ab", "b"
        // is false.
        at += part.size();
    }
    return true;
}

// The event-log records' texts in the order they were written, one a line.
std::string eventTexts(const EventLogRecords& events)
{
    std::string texts;
    for (const EventLogRecords::Record& record : events.records())
        texts += record.text + "\n";
    return texts;
}

// A registry tree with the driver's key and a log file path inside it; each
// test runs in a process of its own, so the Configurator starts fresh.
class ConfiguratorTest : public ::testing::Test
{
protected:
    // mRegistry is declared before mLogFile, so it is built first and its path exists when the log
    // file path is made from it.
    ConfiguratorTest() : mLogFile(mRegistry.path() + "/driver.log") {}
    ~ConfiguratorTest() override { Logger::setLogChannels(Logger::LogChannels::NONE); }

    void write(const std::string& name, const std::string& value) { mRegistry.write(kKey, name, value); }
    void writeLogValues(const std::string& level, const std::string& filter = "")
    {
        write("LogLevel", level);
        // An empty filter still writes the value; an empty LogFilter is accepted, while a missing
        // one makes initialize fall back to warning.
        write("LogFilter", filter);
        // The trailing newline is appended on purpose; the file tests still find their output at
        // mLogFile, so the newline does not end up in the path.
        write("LogFile", mLogFile + "\n");
    }
    std::string logText() const { return readFile(mLogFile); }
    bool logFileExists() const { return ::access(mLogFile.c_str(), F_OK) == 0; }

    TempRegistry mRegistry;
    const std::string mLogFile;
    EventLogRecords mEvents;
};
} // namespace

TEST(ConfiguratorParseLogFilterTest, Table)
{
    const struct
    {
        const char* text;
        std::map<std::string, int> levels;
    } cases[] = {
        {"", {{"trevalk.Logger", 6}}},
        {"trevalk.pcsc.KW7R:TRACE", {{"trevalk.pcsc.KW7R", 8}, {"trevalk.Logger", 6}}},
        {"a:debug;b:Error", {{"a", 7}, {"b", 3}, {"trevalk.Logger", 6}}},
        // The first entry of a name wins, also over the fixed "trevalk.Logger".
        {"a:debug;a:error", {{"a", 7}, {"trevalk.Logger", 6}}},
        {"trevalk.Logger:NONE", {{"trevalk.Logger", 0}}},
        // Empty pieces, a level without a name, a name without a level, an
        // empty sub-piece between name and level: no entry.
        {";;a:INFORMATION;;", {{"a", 6}, {"trevalk.Logger", 6}}},
        {":DEBUG", {{"trevalk.Logger", 6}}},
        {"a", {{"trevalk.Logger", 6}}},
        {"a:", {{"trevalk.Logger", 6}}},
        {"a::DEBUG", {{"trevalk.Logger", 6}}},
        // A third sub-piece is ignored.
        {"a:DEBUG:extra", {{"a", 7}, {"trevalk.Logger", 6}}},
        // An unknown level is 0; nothing is trimmed.
        {"a:VERBOSE", {{"a", 0}, {"trevalk.Logger", 6}}},
        {" a : DEBUG", {{" a ", 0}, {"trevalk.Logger", 6}}},
    };
    // The whole map is compared, so an extra or missing entry fails the case as much as a wrong
    // level.
    for (const auto& c : cases)
        EXPECT_EQ(c.levels, Configurator::parseLogFilter(c.text).getLevels()) << "filter '" << c.text << "'";
}

TEST(ConfiguratorParseLogFilterTest, EachEntryWithAnInvalidLevelIsReported)
{
    trevalk::test::LogCapture capture(4);
    const std::map<std::string, int> levels = {{"a", 0}, {"trevalk.Logger", 6}};
    // A repeated name is reported for each bad entry even though only the first entry sets the
    // level: two LOUD give 2 lines, QUIET 1, total 3, and the later valid DEBUG adds none.
    EXPECT_EQ(levels, Configurator::parseLogFilter("a:LOUD;a:LOUD;a:QUIET;a:DEBUG").getLevels());
    EXPECT_EQ(2u, capture.count("invalid log level 'LOUD' (using 'none')"));
    EXPECT_EQ(1u, capture.count("invalid log level 'QUIET' (using 'none')"));
    EXPECT_EQ(3u, capture.count("invalid log level"));
}

TEST_F(ConfiguratorTest, AllValuesWithDebugInLowerCase)
{
    // The level is matched without regard to case; the filter sets Smartcard to 3, while KW7R, not
    // named, takes the global 7.
    writeLogValues("debug", "trevalk.Smartcard:ERROR");
    write("ForcedAtr", "");
    Configurator::instance().initialize();

    EXPECT_TRUE(Configurator::instance().isInitialized());
    EXPECT_EQ(7, Logger::getLogLevel());
    EXPECT_EQ(7, levelOf("trevalk.pcsc.KW7R"));
    EXPECT_EQ(3, levelOf("trevalk.Smartcard"));
    EXPECT_EQ(6, levelOf("trevalk.Logger"));
    EXPECT_EQ("", Configurator::instance().getForcedAtr());

    // An error at 3 passes a logger at 7; the event log is added only when the global level is at
    // most 4, so at 7 it goes to the file alone.
    TREVALK_LOG(Logger("trevalk.pcsc.KW7R"), 3, "an error after loading");
    const std::string text = logText();
    EXPECT_EQ(1u, occurrences(text, "logging configured"));
    EXPECT_EQ(1u, occurrences(text, "an error after loading"));
    // File output only: nothing reaches the event log.
    EXPECT_EQ(0u, mEvents.count("an error after loading"));
    EXPECT_EQ(0u, mEvents.records().size());
    const Configurator::Configuration configuration = Configurator::instance().getConfiguration();
    EXPECT_TRUE(configuration.initialized);
    EXPECT_TRUE(configuration.forcedAtr.empty());
}

TEST_F(ConfiguratorTest, TraceGivesFileOutputOnly)
{
    writeLogValues("TRACE");
    Configurator::instance().initialize();
    EXPECT_EQ(8, Logger::getLogLevel());
    // Even a fatal message stays out of the event log, so the outputs depend on the configured
    // level, not on each message's severity.
    TREVALK_LOG(Logger("trevalk.pcsc.KW7R"), 1, "fatal after loading");
    EXPECT_EQ(1u, occurrences(logText(), "fatal after loading"));
    EXPECT_EQ(0u, mEvents.records().size());
}

TEST_F(ConfiguratorTest, WarningAndNoneGiveFileAndEventLogOutputs)
{
    // Both passes share the process, so the file is removed first and the counts see only this
    // pass's lines.
    for (const char* level : {"WARNING", "none"})
    {
        SCOPED_TRACE(level);
        ::unlink(mLogFile.c_str());
        writeLogValues(level, "trevalk.pcsc.KW7R:ERROR");
        Configurator::instance().initialize();
        TREVALK_LOG(Logger("trevalk.pcsc.KW7R"), 3, std::string("error at ") + level);
        EXPECT_EQ(1u, occurrences(logText(), std::string("error at ") + level));
        // LOG_ERR is the syslog priority the event log records for a level 3 message.
        EXPECT_EQ(1u, mEvents.count("trevalk.pcsc.KW7R", LOG_ERR, std::string("error at ") + level));
    }
    // After the "none" pass the global level is 0, yet KW7R still logged its error because the
    // filter's ERROR entry overrides the global level.
    EXPECT_EQ(0, Logger::getLogLevel());
}

TEST_F(ConfiguratorTest, EachMissingLogValueFallsBackToWarningWithEventLogOnly)
{
    // Removing any one of the three values gives the same fallback: global level 4, output to the
    // event log only.
    for (const char* missing : {"LogLevel", "LogFilter", "LogFile"})
    {
        SCOPED_TRACE(missing);
        ::unlink(mLogFile.c_str());
        writeLogValues("DEBUG", "trevalk.pcsc.KW7R:TRACE");
        ::unlink((mRegistry.keyFolder(kKey) + "/" + missing).c_str());
        // Records pile up over the passes, so the count taken before the load lets the check ask
        // for exactly one new line.
        const std::size_t before = mEvents.count("trevalk.Logger", LOG_INFO, "logging configured");

        Configurator::instance().initialize();
        EXPECT_TRUE(Configurator::instance().isInitialized());
        EXPECT_EQ(4, Logger::getLogLevel());
        // The configuration logger stays at 6 in the fallback, which is why its information line
        // reaches the event log while the global level is 4.
        EXPECT_EQ(6, levelOf("trevalk.Logger"));
        TREVALK_LOG(Logger("trevalk.pcsc.KW7R"), 4, std::string("warning without ") + missing);
        EXPECT_EQ(1u,
                  mEvents.count("trevalk.pcsc.KW7R", LOG_WARNING, std::string("warning without ") + missing));
        EXPECT_EQ(before + 1, mEvents.count("trevalk.Logger", LOG_INFO, "logging configured"));
        // Only the event log: no file is written (a missing LogFile is no
        // default file either).
        EXPECT_FALSE(logFileExists());
    }
}

TEST_F(ConfiguratorTest, AnEmptyLogFileWritesTheDefaultFileInTheCurrentDirectory)
{
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
    // The default file name is relative, so the test moves into the temporary tree to keep the
    // file there.
    ASSERT_EQ(0, ::chdir(mRegistry.path().c_str()));
    write("LogLevel", "INFORMATION");
    write("LogFilter", "");
    write("LogFile", "");
    Configurator::instance().initialize();
    TREVALK_LOG(Logger("trevalk.pcsc.KW7R"), 3, "into the default file");
    // Outputs are turned off while still in the temporary directory, before the directory is
    // restored and the file is read.
    Logger::setLogChannels(Logger::LogChannels::NONE);
    EXPECT_EQ(0, ::chdir(previous));
    // An empty LogFile, unlike a missing one, selects this fixed name in the current directory.
    EXPECT_EQ(1u, occurrences(readFile(mRegistry.path() + "/trevalkcpplibs.log"), "into the default file"));
}

TEST_F(ConfiguratorTest, AnInvalidLevelTurnsLoggingOffButTheConfigurationLogger)
{
    // VERBOSE is no known level, so the global level becomes 0; the configuration logger keeps the
    // 6 the parser always adds.
    writeLogValues("VERBOSE");
    Configurator::instance().initialize();
    EXPECT_EQ(0, Logger::getLogLevel());
    EXPECT_EQ(0, levelOf("trevalk.pcsc.KW7R"));
    EXPECT_EQ(6, levelOf("trevalk.Logger"));
    // Level 0 is at most 4: file and event log.
    EXPECT_EQ(1u, occurrences(logText(), "logging configured"));
    EXPECT_EQ(1u, mEvents.count("trevalk.Logger", LOG_INFO, "logging configured"));
}

TEST_F(ConfiguratorTest, FilterEntriesAreLoggedAndTheTextsEntryForTheLoggerWins)
{
    writeLogValues("INFORMATION", "trevalk.pcsc.KW7R:TRACE;trevalk.Smartcard.Reader:DEBUG");
    Configurator::instance().initialize();
    EXPECT_EQ(8, levelOf("trevalk.pcsc.KW7R"));
    EXPECT_EQ(7, levelOf("trevalk.Smartcard.Reader"));
    // A child's entry leaves its parent alone: Smartcard keeps the global INFORMATION level of 6.
    EXPECT_EQ(6, levelOf("trevalk.Smartcard"));
    // Its lines are logged before the file output exists; the next test shows them.

    ::unlink(mLogFile.c_str());
    // Naming trevalk.Logger in the filter overrides its fixed 6, so at NONE the load's own
    // "logging configured" line is dropped from the file.
    writeLogValues("INFORMATION", "trevalk.pcsc.KW7R:TRACE;trevalk.Logger:NONE");
    Configurator::instance().initialize();
    EXPECT_EQ(8, levelOf("trevalk.pcsc.KW7R"));
    EXPECT_EQ(0, levelOf("trevalk.Logger"));
    EXPECT_EQ(0u, occurrences(logText(), "logging configured"));
}

TEST_F(ConfiguratorTest, SpecificLevelLinesNameEveryEntryButTheConfigurationLogger)
{
    // A first load gives the outputs that the second one's lines go to.
    writeLogValues("INFORMATION");
    Configurator::instance().initialize();
    writeLogValues("debug", "trevalk.pcsc.KW7R:TRACE;trevalk.Smartcard:ERROR;trevalk.Logger:INFORMATION");
    Configurator::instance().initialize();

    // The filter's lines follow name order, and "trevalk.Smartcard" sorts before
    // "trevalk.pcsc.KW7R" because 'S' comes before 'p' in byte order.
    const std::string text = logText();
    EXPECT_EQ(1u, occurrences(text, "setting specific log level of 'trevalk.pcsc.KW7R' to '8'"));
    EXPECT_EQ(1u, occurrences(text, "setting specific log level of 'trevalk.Smartcard' to '3'"));
    // The configuration logger's entry sets its level without a line of its own.
    EXPECT_EQ(0u, occurrences(text, "setting specific log level of 'trevalk.Logger'"));
    // The level text as written.
    EXPECT_EQ(1u, occurrences(text, "log level set to 'debug'"));
    // The filter's lines in name order, then the level, then the outputs.
    EXPECT_TRUE(inOrder(text, {"setting specific log level of 'trevalk.Smartcard' to '3'",
                               "setting specific log level of 'trevalk.pcsc.KW7R' to '8'",
                               "log level set to 'debug'", "logging configured"}))
        << text;
    // An unknown level in the filter: the logger at 0, with the warning.
    writeLogValues("INFORMATION", "trevalk.pcsc.KW7R:LOUD");
    // The warning lands in the file opened by the previous load, and the logger is set to 0.
    Configurator::instance().initialize();
    EXPECT_EQ(0, levelOf("trevalk.pcsc.KW7R"));
    EXPECT_EQ(1u, occurrences(logText(), "invalid log level 'LOUD' (using 'none')"));
}

TEST_F(ConfiguratorTest, ForcedAtrIsTakenOnlyWhenItIsAValidAnswerToReset)
{
    // 3B 02 14 50: direct convention, T=0 only (no TCK), two historical bytes.
    const struct
    {
        const char* text; // nullptr: the value is missing
        std::string bytes;
    } cases[] = {
        {"3B021450", std::string("\x3B\x02\x14\x50", 4)},
        {"3b 02 14 50\n", std::string("\x3B\x02\x14\x50", 4)},
        {"", ""},
        {nullptr, ""},
        {"3B0214", ""},  // decodes, but a historical byte is missing
        {"zz", ""},      // no hexadecimal text
        {"3B02145", ""}, // odd number of digits
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        // Log values are rewritten each pass so a file output exists where the "forcing atr" line
        // can be counted.
        writeLogValues("INFORMATION");
        ::unlink((mRegistry.keyFolder(kKey) + "/ForcedAtr").c_str());
        if (c.text)
            write("ForcedAtr", c.text);
        // The stored ATR is cleared first so each pass starts with none and a refused value shows
        // as an empty result.
        Configurator::instance().setForcedAtr("");
        ::unlink(mLogFile.c_str());

        Configurator::instance().initialize();
        EXPECT_EQ(c.bytes, Configurator::instance().getForcedAtr());
        const std::size_t lines = occurrences(logText(), "forcing atr to configured value");
        // The line appears only when the text decodes to a valid answer to reset; every refused or
        // missing value leaves the ATR empty and logs nothing.
        EXPECT_EQ(c.bytes.empty() ? 0u : 1u, lines);
    }
}

TEST_F(ConfiguratorTest, SettersStoreTheTextsTheTaskApplied)
{
    Configurator& configurator = Configurator::instance();
    configurator.setLogLevel("DEBUG");
    configurator.setLogFile("/var/log/x.log");
    configurator.setLogFilter("a:TRACE");
    // The stored ATR is the decoded bytes, not the text: "3B021450" becomes the four bytes 3B 02
    // 14 50.
    configurator.setForcedAtr("3B021450");
    const Configurator::Configuration configuration = configurator.getConfiguration();
    EXPECT_EQ("DEBUG", configuration.logLevel);
    EXPECT_EQ("/var/log/x.log", configuration.logFile);
    EXPECT_EQ("a:TRACE", configuration.logFilter);
    EXPECT_EQ(std::string("\x3B\x02\x14\x50", 4), configurator.getForcedAtr());
    // instance() hands back the same object on each call.
    EXPECT_EQ(&configurator, &Configurator::instance());
}

TEST_F(ConfiguratorTest, ARelativeOrOversizedLogValueFallsBackWithALineThatSaysWhy)
{
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
    // Moving into the tree lets the check below see that nothing was made relative to the current
    // directory.
    ASSERT_EQ(0, ::chdir(mRegistry.path().c_str()));
    writeLogValues("DEBUG");
    write("LogFile", "logs/driver.log");
    Configurator::instance().initialize();
    EXPECT_EQ(0, ::chdir(previous));
    // A relative LogFile is refused and the load falls back to warning with the event log only.
    EXPECT_EQ(4, Logger::getLogLevel());
    EXPECT_EQ(1u, mEvents.count(
                      "trevalk.Logger", LOG_WARNING,
                      "trevalk::InvalidDeviceException: log file 'logs/driver.log' is not an absolute path"));
    EXPECT_NE(0, ::access((mRegistry.path() + "/logs").c_str(), F_OK)) << "nothing in the current directory";
    // The fallback's own "logging configured" record comes first, then the warning that names the
    // reason.
    EXPECT_TRUE(
        inOrder(eventTexts(mEvents), {"logging configured", "trevalk::InvalidDeviceException: log file"}))
        << "the fallback's line, then the reason:\n"
        << eventTexts(mEvents);

    // 65537 bytes is one over the 65536-byte limit, so the LogFilter value is refused when read;
    // the warning names the value's file path.
    writeLogValues("DEBUG", std::string(65537, 'x'));
    Configurator::instance().initialize();
    EXPECT_EQ(4, Logger::getLogLevel());
    EXPECT_EQ(1u,
              mEvents.count("trevalk.Logger", LOG_WARNING,
                            "registry value refused: Out of range: registry value larger than 65536 bytes: " +
                                mRegistry.keyFolder(kKey) + "/LogFilter"));
    // The fallback writes to the event log only, so the valid LogFile path is never created.
    EXPECT_FALSE(logFileExists());
}
