// trevalk-token-sim as a person runs it: commands on standard input.
#include "BleTestSupport.h"
#include "TokenSimProcess.h"
#include "ViccProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// lstat, so a socket or a symbolic link counts as present without being followed.
bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

/// The first child process of pid (0 when it has none).
pid_t firstChild(pid_t pid)
{
    // Linux lists a thread's children, space-separated, in task/<tid>/children, and the main
    // thread's tid is the pid; only the first number is read, and an empty or unreadable file
    // leaves 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

/// The process's environment value of name.
std::string environmentOf(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string entry;
    // environ entries are separated by NUL bytes; the first one starting with name= wins, and a
    // missing name returns empty, just as an empty value does.
    while (std::getline(in, entry, '\0'))
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1);
    return "";
}

/// Whether pid is a process that has not ended (a zombie has ended).
bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // As in taskState, comm may hold ')' or spaces, so the state letter is taken after the last
    // ')'; 'Z' marks a zombie, ended but not yet reaped.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// The arguments of the program as a person starts it by hand.
std::vector<std::string> byHand(const std::string& busDirectory, const std::string& address,
                                bool vicc = false)
{
    // The flags as typed by hand; the first test gives the address in lower case with colons and
    // expects the bus folder A1B2C3D4E5F6.
    std::vector<std::string> arguments{"--bus-dir", busDirectory, "--address", address, "--name", "by-hand"};
    if (vicc)
        arguments.push_back("--vicc");
    return arguments;
}

using Program = trevalk::test::TokenSimProcess;
} // namespace

// att.sock appearing or vanishing in the device folder marks the token entering or leaving range:
// leave and SIGUSR1 take it out, SIGUSR2 and enter bring it back, and each change is awaited
// before the next; quit must exit with 0.
TEST(TokenSimProgramTest, CommandsAndSignalsMoveItInAndOutOfRange)
{
    BleTest::TempDirectory bus;
    const std::string folder = bus.path() + "/A1B2C3D4E5F6";
    Program program(TREVALK_TOKEN_SIM, byHand(bus.path(), "a1:b2:c3:d4:e5:f6"));
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));
    EXPECT_TRUE(exists(folder + "/name"));

    ASSERT_TRUE(program.say("leave"));
    ASSERT_TRUE(BleTest::waitFor([&] { return !exists(folder + "/att.sock"); }));
    program.signal(SIGUSR2);
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));
    program.signal(SIGUSR1);
    ASSERT_TRUE(BleTest::waitFor([&] { return !exists(folder + "/att.sock"); }));
    ASSERT_TRUE(program.say("enter"));
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));

    ASSERT_TRUE(program.say("quit"));
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(exists(folder + "/att.sock")) << "the socket leaves with the program";
    EXPECT_TRUE(exists(folder + "/name")) << "the device stays paired";
}

// SIGTERM must end the program by a normal exit (WIFEXITED), not by death from the signal, with
// its socket gone.
TEST(TokenSimProgramTest, TerminationSignalTakesTheSocketOffTheBus)
{
    BleTest::TempDirectory bus;
    const std::string socket = bus.path() + "/D0B5C2A01F3E/att.sock";
    Program program(TREVALK_TOKEN_SIM, byHand(bus.path(), "D0B5C2A01F3E"));
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(socket); }));
    program.signal(SIGTERM);
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_FALSE(exists(socket));
}

TEST(TokenSimProgramTest, TerminationSignalEndsViccAndRemovesItsFolder)
{
    if (!trevalk::Simulator::ViccProcess::available())
        GTEST_SKIP() << "vicc is not installed";
    BleTest::TempDirectory bus;
    const std::string socket = bus.path() + "/D0B5C2A01F3E/att.sock";
    Program program(TREVALK_TOKEN_SIM, byHand(bus.path(), "D0B5C2A01F3E", true));
    // Starting vicc as well may take longer, hence 30 s.
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(socket); }, std::chrono::seconds(30)));
    const pid_t vicc = firstChild(program.pid());
    ASSERT_GT(vicc, 0);
    // The module folder is the last entry of vicc's module path.
    const std::string path = environmentOf(vicc, "PYTHONPATH");
    // With no colon, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
    const std::string folder = path.substr(path.rfind(':') + 1);
    // rfind at position 0 is a starts-with test.
    ASSERT_EQ(0u, folder.rfind("/tmp/trevalk-vicc-", 0)) << path;
    ASSERT_TRUE(exists(folder));

    program.signal(SIGTERM);
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    // vicc is not this test's child, so its end is seen through /proc and awaited rather than
    // reaped with waitpid.
    EXPECT_TRUE(BleTest::waitFor([&] { return !running(vicc); })) << "vicc ends with the simulator";
    EXPECT_FALSE(exists(folder)) << "vicc's folder is removed";
    EXPECT_FALSE(exists(socket));
}
