// trevalk-token-sim as a person runs it: commands on standard input.
#include "BleTestSupport.h"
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

namespace
{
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
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class Program
{
public:
    Program(const std::string& busDirectory, const std::string& address, bool vicc = false)
    {
        int in[2];
        if (::pipe(in) != 0)
            throw std::runtime_error("pipe");
        mPid = ::fork();
        if (mPid == 0)
        {
            ::dup2(in[0], 0);
            ::close(in[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(TREVALK_TOKEN_SIM, TREVALK_TOKEN_SIM, "--bus-dir", busDirectory.c_str(), "--address",
                    address.c_str(), "--name", "by-hand", vicc ? "--vicc" : static_cast<char*>(nullptr),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        mInput = in[1];
    }
    ~Program()
    {
        if (mInput >= 0)
            ::close(mInput);
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    void say(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(mInput, text.data(), text.size()));
    }
    void signal(int number) { ::kill(mPid, number); }
    pid_t pid() const { return mPid; }
    int wait()
    {
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        return status;
    }

private:
    pid_t mPid = -1;
    int mInput = -1;
};
} // namespace

TEST(TokenSimProgramTest, CommandsAndSignalsMoveItInAndOutOfRange)
{
    BleTest::TempDirectory bus;
    const std::string folder = bus.path() + "/A1B2C3D4E5F6";
    Program program(bus.path(), "a1:b2:c3:d4:e5:f6");
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));
    EXPECT_TRUE(exists(folder + "/name"));

    program.say("leave");
    ASSERT_TRUE(BleTest::waitFor([&] { return !exists(folder + "/att.sock"); }));
    program.signal(SIGUSR2);
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));
    program.signal(SIGUSR1);
    ASSERT_TRUE(BleTest::waitFor([&] { return !exists(folder + "/att.sock"); }));
    program.say("enter");
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(folder + "/att.sock"); }));

    program.say("quit");
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(exists(folder + "/att.sock")) << "the socket leaves with the program";
    EXPECT_TRUE(exists(folder + "/name")) << "the device stays paired";
}

TEST(TokenSimProgramTest, TerminationSignalTakesTheSocketOffTheBus)
{
    BleTest::TempDirectory bus;
    const std::string socket = bus.path() + "/D0B5C2A01F3E/att.sock";
    Program program(bus.path(), "D0B5C2A01F3E");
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
    Program program(bus.path(), "D0B5C2A01F3E", true);
    ASSERT_TRUE(BleTest::waitFor([&] { return exists(socket); }, std::chrono::seconds(30)));
    const pid_t vicc = firstChild(program.pid());
    ASSERT_GT(vicc, 0);
    // The module folder is the last entry of vicc's module path.
    const std::string path = environmentOf(vicc, "PYTHONPATH");
    const std::string folder = path.substr(path.rfind(':') + 1);
    ASSERT_EQ(0u, folder.rfind("/tmp/trevalk-vicc-", 0)) << path;
    ASSERT_TRUE(exists(folder));

    program.signal(SIGTERM);
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(BleTest::waitFor([&] { return !running(vicc); })) << "vicc ends with the simulator";
    EXPECT_FALSE(exists(folder)) << "vicc's folder is removed";
    EXPECT_FALSE(exists(socket));
}
