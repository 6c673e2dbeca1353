/*
 * Drives ConfigurationServiceTask against a temporary registry tree and key store and checks what
 * a pass of runServiceTask applies and logs: a one-shot session-key reset, a forced
 * answer-to-reset, a per-logger filter, the global log level and the log file. The fixture writes
 * LogLevel, LogFilter and LogFile before the task exists; a test then writes or erases values
 * under kKey and calls cycle(), which runs one pass and returns the records it captured. matching
 * reduces those records to an ordered list of known texts, so an expectation pins both which lines
 * appear and their order. Configurator::instance() is read afterwards for the setting in force.
 */
#include "ConfigurationServiceTask.h"

#include "Configurator.h"
#include "NCryptPersistentAES256Key.h"

#include <trevalk/Logger.h>
#include <trevalk/LoggerLogChannels.h>

#include "EventLogRecords.h"
#include "KeyStoreTestSupport.h"
#include "LogCapture.h"
#include "TempRegistry.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using trevalk::Logger;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::test::EventLogRecords;
using trevalk::test::LogCapture;
using trevalk::test::TempRegistry;
using trevalk::windows::pcsc::ConfigurationServiceTask;
using trevalk::windows::pcsc::Configurator;

namespace
{
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
// The hint the task writes after a failed level change; the missing-values test expects it twice
// per cycle, once after the filter's syntax line and once after the level error.
const char* const kLevelHint = "loglevel can be 'NONE', 'FATAL', 'CRITICAL', 'ERROR', 'WARNING', 'NOTICE', "
                               "'INFORMATION', 'DEBUG' or 'TRACE'";

std::string readFile(const std::string& path)
{
    // Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The account line that a failed log-file step writes, with the name of the
/// account that runs the test as the password database has it.
std::string currentUserLine()
{
    // getpwuid returns null for an account the database lacks; the line then shows '?' as the
    // name.
    const passwd* const account = ::getpwuid(::geteuid());
    return std::string("current user is '") + (account ? account->pw_name : "?") + "'";
}

/// The records that contain any of the texts, in order, reduced to the first
/// text each contains.
std::vector<std::string> matching(const std::vector<std::string>& records,
                                  const std::vector<std::string>& texts)
{
    // Each record adds at most one entry, the first text in the list that it contains, so a longer
    // text must be listed before a shorter one inside it. With texts {"a X", "X"}, the records "a
    // X" and "X" give ["a X", "X"], and a record holding neither adds nothing.
    std::vector<std::string> found;
    for (const std::string& record : records)
    {
        for (const std::string& text : texts)
        {
            if (record.find(text) != std::string::npos)
            {
                found.push_back(text);
                break;
            }
        }
    }
    return found;
}

// A registry tree whose three log values exist when the task is made (so it
// takes them as applied and leaves the outputs alone until a test changes
// them), a private key store and a capture of every log record.
class ConfigurationServiceTaskTest : public ::testing::Test
{
protected:
    // mRegistry is declared before mLogFile, so it is built first and its directory exists when
    // the log path is formed from it.
    ConfigurationServiceTaskTest() : mLogFile(mRegistry.path() + "/driver.log")
    {
        write("LogLevel", "TRACE");
        write("LogFilter", "");
        write("LogFile", mLogFile);
        mTask = new ConfigurationServiceTask();
    }
    // Log channels are switched off after each test, so outputs that one test turned on (file or
    // event log) do not receive the next test's lines.
    ~ConfigurationServiceTaskTest() override { Logger::setLogChannels(Logger::LogChannels::NONE); }

    void write(const std::string& name, const std::string& value) { mRegistry.write(kKey, name, value); }
    // Removes the value's file from the key folder, so the value is missing rather than empty.
    void erase(const std::string& name) { ::unlink((mRegistry.keyFolder(kKey) + "/" + name).c_str()); }
    std::string read(const std::string& name) const { return mRegistry.read(kKey, name); }

    ConfigurationServiceTask& task() { return *mTask; }
    /// One cycle, with the records it wrote, less the result lines of the
    /// functions it calls (an answer-to-reset parsed from ForcedAtr logs its
    /// bytes there).
    std::vector<std::string> cycle()
    {
        mCapture.clear();
        task().runServiceTask();
        std::vector<std::string> written;
        // The match is by substring, so any record that contains "returns (" is dropped, whatever
        // wrote it.
        for (const std::string& record : mCapture.records())
            if (record.find("returns (") == std::string::npos)
                written.push_back(record);
        return written;
    }

    TempRegistry mRegistry;
    KeyStoreTest::KeyStoreDirectory mKeys;
    const std::string mLogFile;
    LogCapture mCapture;
    // The task is reference counted; the AutoPtr holds the fixture's reference, and a TaskManager
    // needs one of its own.
    Poco::AutoPtr<ConfigurationServiceTask> mTask;
};
} // namespace

TEST_F(ConfigurationServiceTaskTest, UnchangedValuesAreLeftAloneAndMissingOnesCountAsEmpty)
{
    const std::vector<std::string> records = cycle();
    // With every value as it was at construction and no forcing values, none of the step texts may
    // appear.
    EXPECT_TRUE(
        matching(records, {"changed", "deleted", "forcing", "switching", "error", "activated"}).empty());
    EXPECT_FALSE(task().isCancelled());
    EXPECT_EQ("", Configurator::instance().getForcedAtr());
}

TEST_F(ConfigurationServiceTaskTest, SessionKeyResetDeletesTheStoredKeyOnce)
{
    // Two keys are stored to show that the reset removes only the key named TVVANTIXSESSIONKEY.
    const NCryptPersistentAES256Key key(L"TVVANTIXSESSIONKEY");
    const NCryptPersistentAES256Key other(L"OTHERKEY");
    key.store(std::string(32, 'A'));
    other.store(std::string(32, 'B'));
    write("ForcedSessionKeyReset", "1");

    EXPECT_EQ(std::vector<std::string>{"deleted session key from key store"},
              matching(cycle(), {"deleted session key from key store", "no session key"}));
    EXPECT_THROW(key.load(), NCryptPersistentAES256Key::KeyNotFoundException);
    EXPECT_EQ(std::string(32, 'B'), other.load());
    // A completed reset empties the registry value, so the next cycle does not run it again.
    EXPECT_EQ("", read("ForcedSessionKeyReset"));

    // A key stored after the reset survives the next cycle, because the value is now empty.
    key.store(std::string(32, 'C'));
    EXPECT_TRUE(matching(cycle(), {"session key"}).empty());
    EXPECT_EQ(std::string(32, 'C'), key.load()) << "a key stored after the reset stays";
}

TEST_F(ConfigurationServiceTaskTest, SessionKeyResetWithNoStoredKeyCountsAsDone)
{
    // "yes" starts the reset just as "1" does.
    write("ForcedSessionKeyReset", "yes");
    EXPECT_EQ(std::vector<std::string>{"no session key in key store to delete"},
              matching(cycle(), {"deleted session key", "no session key in key store to delete"}));
    EXPECT_EQ("", read("ForcedSessionKeyReset"));

    // The key that the user types next is not deleted by the old request.
    const NCryptPersistentAES256Key key(L"TVVANTIXSESSIONKEY");
    key.store(std::string(32, 'D'));
    cycle();
    EXPECT_EQ(std::string(32, 'D'), key.load());
}

TEST_F(ConfigurationServiceTaskTest, SessionKeyResetThatFailsStaysSetAndIsTriedAgain)
{
    const NCryptPersistentAES256Key key(L"TVVANTIXSESSIONKEY");
    key.store(std::string(32, 'E'));
    // A key directory path that is no directory makes every key-store call fail.
    const std::string moved = mKeys.path() + ".moved";
    // The directory is moved rather than deleted, so the stored key survives and can be put back.
    ASSERT_EQ(0, ::rename(mKeys.path().c_str(), moved.c_str()));
    KeyStoreTest::writeFile(mKeys.path(), KeyStoreTest::bytesOf("file"));
    write("ForcedSessionKeyReset", "1");

    EXPECT_TRUE(matching(cycle(), {"session key"}).empty()) << "a failure is silent";
    // After a failed reset the value is still "1", so the next cycle tries again.
    EXPECT_EQ("1", read("ForcedSessionKeyReset"));

    ::unlink(mKeys.path().c_str());
    // With the directory back in place, the retry finds the original key and deletes it.
    ASSERT_EQ(0, ::rename(moved.c_str(), mKeys.path().c_str()));
    EXPECT_EQ(std::vector<std::string>{"deleted session key from key store"},
              matching(cycle(), {"deleted session key from key store"}));
    EXPECT_EQ("", read("ForcedSessionKeyReset"));
}

TEST_F(ConfigurationServiceTaskTest, ForcedAtrIsForcedCorrectedAndCleared)
{
    // A text that the task rejects is ignored without a log line, and no answer-to-reset is
    // forced.
    write("ForcedAtr", "3B0214");
    EXPECT_TRUE(matching(cycle(), {"atr"}).empty()) << "an invalid text logs nothing";
    EXPECT_EQ("", Configurator::instance().getForcedAtr());

    write("ForcedAtr", "3B021450");
    // A valid text is logged once, and getForcedAtr holds its hex digits as four bytes: 3B 02 14
    // 50.
    EXPECT_EQ(std::vector<std::string>{"forcing atr to configured value '3B021450'"},
              matching(cycle(), {"forcing atr to configured value '3B021450'", "atr"}));
    EXPECT_EQ(std::string("\x3B\x02\x14\x50", 4), Configurator::instance().getForcedAtr());
    EXPECT_TRUE(matching(cycle(), {"atr"}).empty()) << "applied once";

    // "ZZ" is not hex, so this text is refused and the earlier bytes stay in force.
    write("ForcedAtr", "3B 02 ZZ");
    EXPECT_TRUE(matching(cycle(), {"atr"}).empty());
    EXPECT_EQ(std::string("\x3B\x02\x14\x50", 4), Configurator::instance().getForcedAtr())
        << "the last valid one stays";

    // Removing the value is a change too: the forced bytes are cleared and the switch back is
    // logged.
    erase("ForcedAtr");
    EXPECT_EQ(
        std::vector<std::string>{"switching back to original atr which is returned by the smart card"},
        matching(cycle(), {"switching back to original atr which is returned by the smart card", "atr"}));
    EXPECT_EQ("", Configurator::instance().getForcedAtr());
}

TEST_F(ConfigurationServiceTaskTest, LogFilterChangesSetTheNamedLoggersInNameOrder)
{
    // Three entries, of which only two give a "changed specific" line in this cycle. Those two
    // come in logger-name order (trevalk.Smartcard before trevalk.pcsc.KW7R), not in the order of
    // the text.
    write("LogFilter", "trevalk.pcsc.KW7R:DEBUG;trevalk.Smartcard:ERROR;trevalk.Logger:INFORMATION");
    const std::vector<std::string> records = cycle();
    EXPECT_EQ((std::vector<std::string>{"changed specific log level of 'trevalk.Smartcard' to '3'",
                                        "changed specific log level of 'trevalk.pcsc.KW7R' to '7'"}),
              matching(records, {"changed specific log level of 'trevalk.Smartcard' to '3'",
                                 "changed specific log level of 'trevalk.pcsc.KW7R' to '7'",
                                 "changed specific log level"}));
    // Poco's priorities: DEBUG is 7 and ERROR is 3.
    EXPECT_EQ(7, Poco::Logger::get("trevalk.pcsc.KW7R").getLevel());
    EXPECT_EQ(3, Poco::Logger::get("trevalk.Smartcard").getLevel());
    // The whole filter text is stored as given, including the entry that logged no change.
    EXPECT_EQ("trevalk.pcsc.KW7R:DEBUG;trevalk.Smartcard:ERROR;trevalk.Logger:INFORMATION",
              Configurator::instance().getConfiguration().logFilter);
    EXPECT_TRUE(matching(cycle(), {"changed specific"}).empty()) << "applied once";
}

TEST_F(ConfigurationServiceTaskTest, MissingLogValuesWarnEveryCycleAndDoNotStopTheOtherSteps)
{
    // All three log values are missing; a forced answer-to-reset is added to show that the later
    // step still runs after the log steps fail.
    erase("LogFilter");
    erase("LogLevel");
    erase("LogFile");
    write("ForcedAtr", "3B021450");
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<std::string> records = cycle();
        const std::vector<std::string> expected = {
            "error on changing log filter. syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'",
            "syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'",
            kLevelHint,
            "error on changing log level",
            kLevelHint,
        };
        EXPECT_EQ(expected, matching(records, {expected[0], expected[1], kLevelHint, expected[3]}))
            << "cycle " << i;
        EXPECT_EQ(1u, matching(records, {"error on changing log file: '"}).size())
            << "a missing log file too";
        // The log errors repeat in every cycle, but the answer-to-reset is applied only in the
        // first, since its value does not change.
        EXPECT_EQ(i == 0 ? 1u : 0u, matching(records, {"forcing atr"}).size())
            << "the forced answer-to-reset is applied in the same cycle, once";
    }
    EXPECT_EQ(std::string("\x3B\x02\x14\x50", 4), Configurator::instance().getForcedAtr());
}

TEST_F(ConfigurationServiceTaskTest, LogLevelChangeSwitchesLevelIndentationAndOutputs)
{
    write("LogLevel", "WARNING");
    Configurator::instance().initialize(); // as at load: WARNING, file and event log
    // Counts only the event-log records written from here on.
    EventLogRecords events;

    write("LogLevel", "DEBUG");
    task().runServiceTask();
    // DEBUG is priority 7, and the level text is stored as written.
    EXPECT_EQ(7, Logger::getLogLevel());
    EXPECT_EQ("DEBUG", Configurator::instance().getConfiguration().logLevel);
    EXPECT_NE(std::string::npos, readFile(mLogFile).find("changed log level to 'DEBUG'"));

    // The event-log output is gone, the file output stays.
    const Logger logger("trevalk.pcsc.KW7R");
    // Priority 4 is a warning, which passed the WARNING threshold set earlier; after the change it
    // reaches the file but not the event log, so the rebuild dropped the event-log output.
    logger.log("Test.cpp(1)", "a warning after the change", 4);
    EXPECT_EQ(0u, events.count("a warning after the change"));
    EXPECT_NE(std::string::npos, readFile(mLogFile).find("a warning after the change"));

    write("LogLevel", "LOUD");
    task().runServiceTask();
    // An unknown name still replaces the stored level text.
    EXPECT_EQ(0, Logger::getLogLevel()) << "a name outside the table is level 0";
    EXPECT_EQ("LOUD", Configurator::instance().getConfiguration().logLevel);
}

TEST_F(ConfigurationServiceTaskTest, LogFileThatIsADirectoryIsRefusedEveryCycle)
{
    // The path exists but is a directory; because the value is never accepted, each cycle refuses
    // it again and writes the account line.
    write("LogFile", mRegistry.path());
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<std::string> records = cycle();
        EXPECT_EQ((std::vector<std::string>{"trevalk::InvalidDeviceException: log file '" + mRegistry.path() +
                                                "' is not a file",
                                            currentUserLine()}),
                  matching(records, {"trevalk::InvalidDeviceException: log file '" + mRegistry.path() +
                                         "' is not a file",
                                     "error on changing log file", "changing active log file",
                                     currentUserLine(), "current user is"}))
            << "cycle " << i;
    }
    // No file was ever accepted, so the configuration's log file stays empty.
    EXPECT_EQ("", Configurator::instance().getConfiguration().logFile);
}

TEST_F(ConfigurationServiceTaskTest, LogFileInAMissingDirectoryKeepsThePreviousFile)
{
    // A file in a directory that does not exist is refused with the account line, and the
    // configuration's log file stays empty.
    write("LogFile", mRegistry.path() + "/missing/driver.log");
    const std::vector<std::string> records = cycle();
    const std::vector<std::string> found =
        matching(records, {"error on changing log file: '", "changing active log file", currentUserLine()});
    EXPECT_EQ((std::vector<std::string>{"error on changing log file: '", currentUserLine()}), found);
    EXPECT_EQ("", Configurator::instance().getConfiguration().logFile);
}

TEST_F(ConfigurationServiceTaskTest, NewLogFileIsCreatedEmptyAndBecomesTheLogFile)
{
    // The file does not exist yet; the task creates it and switches to it in one cycle.
    const std::string path = mRegistry.path() + "/new.log";
    write("LogFile", path);
    const std::vector<std::string> records = cycle();
    EXPECT_EQ(std::vector<std::string>{"changing active log file to '" + path + "'"},
              matching(records, {"changing active log file to '" + path + "'", "error", "current user is"}));
    EXPECT_EQ(path, Configurator::instance().getConfiguration().logFile);
    // The outputs were rebuilt (file only at TRACE): the next line is in the new file.
    const std::string text = readFile(path);
    // The activation line is in the new file and the switch line is not, which places the rebuild
    // of the outputs between the two lines.
    EXPECT_NE(std::string::npos, text.find("activated this file ('" + path + "') as the current log file"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("changing active log file"))
        << "that line went to the old outputs";
}

TEST_F(ConfigurationServiceTaskTest, ALogFileThatIsASymbolicLinkIsRefusedAndTheFileInForceStays)
{
    // A first cycle puts in-force.log in force, so the refusals below have a file to be written
    // to.
    const std::string inForce = mRegistry.path() + "/in-force.log";
    write("LogFile", inForce);
    cycle();
    ASSERT_EQ(inForce, Configurator::instance().getConfiguration().logFile);

    const std::string target = mRegistry.path() + "/target.log";
    std::ofstream(target).flush();
    const std::string link = mRegistry.path() + "/link.log";
    // A link to a plain file (which Poco::File takes for that file) and one
    // to nothing.
    for (const std::string& pointsTo : {target, mRegistry.path() + "/nothing.log"})
    {
        SCOPED_TRACE(pointsTo);
        ::unlink(link.c_str());
        // The link is removed and made again for each target, so symlink does not fail on an
        // existing name.
        ASSERT_EQ(0, ::symlink(pointsTo.c_str(), link.c_str()));
        write("LogFile", link);
        const std::string refusal =
            "trevalk::InvalidDeviceException: log file '" + link + "' is a symbolic link";
        for (int i = 0; i < 2; ++i)
        {
            // The switch to the new file rebuilt the outputs: the file in
            // force is where the cycle's lines go on.
            const std::size_t before = readFile(inForce).size();
            // Only what this pass appended is checked: the size read before the run marks where it
            // starts.
            task().runServiceTask();
            const std::string written = readFile(inForce).substr(before);
            EXPECT_NE(std::string::npos, written.find(refusal)) << "cycle " << i << ":\n" << written;
            EXPECT_EQ(std::string::npos, written.find("log file to '" + link)) << written;
            EXPECT_EQ(std::string::npos, written.find("activated this file ('" + link)) << written;
            EXPECT_NE(std::string::npos, written.find(currentUserLine())) << "cycle " << i;
        }
        // After both refused cycles the earlier file is still the one in force.
        EXPECT_EQ(inForce, Configurator::instance().getConfiguration().logFile);

        const std::string line = "a line after the refused link to " + pointsTo;
        // A warning logged after the refusals must reach the file in force.
        Logger("trevalk.pcsc.KW7R").log("Test.cpp(1)", line, 4);
        EXPECT_NE(std::string::npos, readFile(inForce).find(line)) << "the file in force goes on";
        // The target stays empty: nothing was written through the link.
        EXPECT_EQ("", readFile(target)) << "nothing is written through the link";
    }
}

TEST_F(ConfigurationServiceTaskTest, CancellationIsNoticedWithinAboutASecond)
{
    write("ForcedSessionKeyReset", "1");
    // A one-thread pool runs the task; the session-key reset value shows when the first cycle has
    // run, because that cycle clears it.
    Poco::ThreadPool pool(1, 1);
    Poco::TaskManager manager(pool);
    task().duplicate(); // the manager takes a reference of its own
    manager.start(mTask.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 10 ms, for up to 5 s, until the first cycle has emptied the value.
    while (read("ForcedSessionKeyReset") != "" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ("", read("ForcedSessionKeyReset")) << "the first cycle runs at once";

    // The time is measured across cancelAll and joinAll, and 3 s is allowed.
    const auto cancelled = std::chrono::steady_clock::now();
    manager.cancelAll();
    manager.joinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
    EXPECT_TRUE(mTask->isCancelled());
}

TEST_F(ConfigurationServiceTaskTest, ANewLogFileIsNotReadableByOthers)
{
    // With umask 022, a file created with default permissions would be 0644; 0640 therefore has to
    // come from the task. The previous mask is put back afterwards.
    const mode_t previous = ::umask(022);
    const std::string path = mRegistry.path() + "/private.log";
    write("LogFile", path);
    cycle();
    ::umask(previous);
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 0777u);
    EXPECT_EQ(path, Configurator::instance().getConfiguration().logFile);
}

TEST_F(ConfigurationServiceTaskTest, ARelativeLogFileIsRefusedAndNothingIsCreated)
{
    // The working directory is moved to the registry folder, so a relative path would create its
    // file there; the old directory is restored at the end.
    char here[4096];
    ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
    ASSERT_EQ(0, ::chdir(mRegistry.path().c_str()));
    // Both a bare name and a name with ./ and .. parts are refused as not absolute.
    for (const std::string path : {"driver-relative.log", "./logs/../driver-relative.log"})
    {
        write("LogFile", path);
        const std::vector<std::string> records = cycle();
        const std::string refusal =
            "trevalk::InvalidDeviceException: log file '" + path + "' is not an absolute path";
        EXPECT_EQ((std::vector<std::string>{refusal, currentUserLine()}),
                  matching(records, {refusal, "changing active log file", currentUserLine()}))
            << path;
    }
    struct stat status;
    // No file of that name may exist in the working directory after the refusals.
    EXPECT_NE(0, ::stat("driver-relative.log", &status)) << "no file in the current directory";
    ASSERT_EQ(0, ::chdir(here));
    EXPECT_EQ(std::string::npos, Configurator::instance().getConfiguration().logFile.find("driver-relative"));
}

TEST_F(ConfigurationServiceTaskTest, RegistryTextsAreEscapedInEveryLineThatShowsThem)
{
    Configurator::instance().initialize(); // as at load: TRACE into mLogFile
    // Values that hold line breaks: the level has a newline followed by text shaped like a log
    // record, the filter has a newline and a carriage return, the ATR text has trailing newlines
    // and the file name has a newline.
    write("LogLevel", "LOUD\n2026-12-16, 19:00:00.000,     0, trevalk.Logger, Fatal, forged");
    write("LogFilter", "trevalk.pcsc.KW7R\nforged:DEBUG;trevalk.Smartcard:LOUD\rforged");
    write("ForcedAtr", "3B 02 14 50\n\n");
    const std::string newFile = mRegistry.path() + "/new\nforged.log";
    write("LogFile", newFile);
    std::string text;
    for (const std::string& record : cycle())
        text += record + "\n";
    // The log level step rebuilds the outputs, so later lines are in the files.
    text += readFile(mLogFile) + readFile(newFile);

    // No raw newline may start a forged line and no carriage return may appear anywhere; each line
    // below must show the break as a backslash followed by a letter.
    EXPECT_EQ(std::string::npos, text.find("\nforged")) << text;
    EXPECT_EQ(std::string::npos, text.find("\n2026-12-16, 19:00:00.000,")) << text;
    EXPECT_EQ(std::string::npos, text.find('\r')) << text;
    for (const std::string& shown :
         {std::string(
              "invalid log level 'LOUD\\n2026-12-16, 19:00:00.000,     0, trevalk.Logger, Fatal, forged'"),
          std::string("changed log level to 'LOUD\\n2026-12-16, 19:00:00.000,"),
          std::string("changed specific log level of 'trevalk.pcsc.KW7R\\nforged' to '7'"),
          std::string("invalid log level 'LOUD\\rforged'"),
          std::string("forcing atr to configured value '3B 02 14 50\\n'"),
          "activated this file ('" + mRegistry.path() + "/new\\nforged.log') as the current log file"})
        EXPECT_NE(std::string::npos, text.find(shown)) << shown << "\n" << text;
}

TEST_F(ConfigurationServiceTaskTest, AnOversizedValueIsRefusedAndTheSettingInForceStays)
{
    // A filter is applied first, so the test can check that it survives the refusals.
    write("LogFilter", "trevalk.pcsc.KW7R:DEBUG");
    cycle();
    ASSERT_EQ(7, Poco::Logger::get("trevalk.pcsc.KW7R").getLevel());

    // 200 MB of filter (a sparse file), then a LogLevel just over the limit.
    const std::string filter = mRegistry.keyFolder(kKey) + "/LogFilter";
    // truncate grows the file to 209,715,200 bytes without writing data; the LogLevel value of
    // 65537 bytes is one byte over the 65536-byte limit.
    ASSERT_EQ(0, ::truncate(filter.c_str(), 200 * 1024 * 1024));
    write("LogLevel", std::string(65537, 'D'));
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<std::string> records = cycle();
        EXPECT_EQ(
            (std::vector<std::string>{
                "registry value 'LogFilter' refused: registry value larger than 65536 bytes",
                "error on changing log filter.",
                "registry value 'LogLevel' refused: registry value larger than 65536 bytes",
                "error on changing log level"}),
            matching(records, {"registry value 'LogFilter' refused: registry value larger than 65536 bytes",
                               "error on changing log filter.",
                               "registry value 'LogLevel' refused: registry value larger than 65536 bytes",
                               "error on changing log level", "changed"}))
            << "cycle " << i;
        // No record may reach 1024 bytes, so the refused values are never echoed in full.
        for (const std::string& record : records)
            EXPECT_GT(1024u, record.size()) << record.substr(0, 200);
    }
    EXPECT_EQ(7, Poco::Logger::get("trevalk.pcsc.KW7R").getLevel()) << "the last good filter stays";
    EXPECT_EQ("trevalk.pcsc.KW7R:DEBUG", Configurator::instance().getConfiguration().logFilter);
    // 8 is Poco's TRACE priority, the level the fixture wrote; the refused LogLevel did not
    // replace it.
    EXPECT_EQ(8, Logger::getLogLevel()) << "and the level in force";
}
