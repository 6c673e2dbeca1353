/*
 * Checks the logger's file-output settings. It covers the defaults, the three-argument constructor
 * and copy assignment, and how the effective file path is built. The constructor sets the time
 * zone, path and pid flag, and leaves rotation, archive and purge count at their defaults. The
 * path cases pass a fixed number to getPath so that each expected text can be written out in full.
 * The last test compares the no-argument form with the running process id.
 */
#include <trevalk/LoggerFileChannelConfig.h>

#include "HexText.h"

#include <gtest/gtest.h>

#include <unistd.h>

using trevalk::Logger;

TEST(LoggerFileChannelConfigTest, DefaultsAndTheThreeFieldConstructor)
{
    const Logger::FileChannelConfig defaults;
    EXPECT_EQ("utc", defaults.getTimes());
    EXPECT_EQ("trevalkcpplibs.log", defaults.getPath());
    EXPECT_FALSE(defaults.getAppendPid());
    EXPECT_EQ("daily", defaults.getRotation());
    EXPECT_EQ("timestamp", defaults.getArchive());
    EXPECT_EQ("14", defaults.getPurgeCount());

    // Only times, path and the pid flag are given, and the checks below show that rotation,
    // archive and purge count keep their defaults.
    Logger::FileChannelConfig config("local", "/var/log/x.log", true);
    EXPECT_EQ("local", config.getTimes());
    EXPECT_TRUE(config.getAppendPid());
    EXPECT_EQ("daily", config.getRotation());
    EXPECT_EQ("timestamp", config.getArchive());
    EXPECT_EQ("14", config.getPurgeCount());

    // After assignment, every field checked here is back at its default, and getPathText gives the
    // default file name.
    config = defaults;
    EXPECT_EQ("utc", config.getTimes());
    EXPECT_FALSE(config.getAppendPid());
    EXPECT_EQ("trevalkcpplibs.log", config.getPathText());
}

TEST(LoggerFileChannelConfigTest, EffectivePath)
{
    const struct
    {
        const char* path;
        bool appendPid;
        const char* expected;
    } cases[] = {
        {"/var/log/trevalk.log", false, "/var/log/trevalk.log"},
        {"/var/log/trevalk.log", true, "/var/log/trevalk-pid_0x0000000000001A2C.log"},
        {"trevalk.log", true, "trevalk-pid_0x0000000000001A2C.log"},
        // The last "." of the whole text counts, even inside a directory name.
        {"/var/log.d/trevalk", true, "/var/log-pid_0x0000000000001A2C.d/trevalk"},
        {"/var/log/trevalk", true, "/var/log/trevalk-pid_0x0000000000001A2C"},
        {"/var/log/a.b.log", true, "/var/log/a.b-pid_0x0000000000001A2C.log"},
        // An empty path is the default file in the current directory.
        {"", false, "trevalkcpplibs.log"},
        {"", true, "trevalkcpplibs-pid_0x0000000000001A2C.log"},
        // Written back in the native form.
        {"/var//log/./trevalk.log", false, "/var/log/trevalk.log"},
        {"logs/../trevalk.log", false, "trevalk.log"},
    };
    // For example, 0x1A2C with "trevalk.log" inserts "-pid_0x0000000000001A2C" before ".log". The
    // id is written as sixteen hex digits padded with zeros, and with no dot the suffix goes at
    // the end.
    for (const auto& c : cases)
    {
        const Logger::FileChannelConfig config("utc", c.path, c.appendPid);
        EXPECT_EQ(c.expected, config.getPath(0x1A2C)) << "path '" << c.path << "'";
    }
}

TEST(LoggerFileChannelConfigTest, EffectivePathUsesTheProcessId)
{
    const std::string expected =
        "x-pid_0x" + trevalk::test::hexFromNumber(static_cast<std::uint64_t>(::getpid()), 16) + ".log";
    // Without an argument, getPath takes the current process id, formatted here the same way. The
    // all-ones value checks that the widest 64-bit id keeps all sixteen digits.
    EXPECT_EQ(expected, Logger::FileChannelConfig("utc", "x.log", true).getPath());
    EXPECT_EQ("x-pid_0xFFFFFFFFFFFFFFFF.log",
              Logger::FileChannelConfig("utc", "x.log", true).getPath(0xFFFFFFFFFFFFFFFFULL));
}
