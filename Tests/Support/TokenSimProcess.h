// trevalk-token-sim as a process of its own, for the tests that run it as a
// person does (commands on its standard input, signals) or that need a
// peripheral they can stop and continue as a whole (SIGSTOP, SIGCONT).
#pragma once

#include "ThreadProbe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

class TokenSimProcess
{
public:
    /// Starts program (the simulator's path) with arguments; its standard
    /// output goes to /dev/null, its standard input comes from say().
    TokenSimProcess(const std::string& program, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        mPid = ::fork();
        if (mPid == 0)
        {
            ::dup2(in[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        mInput = in[1];
        if (mPid < 0)
            throw std::runtime_error("fork");
    }

    /// Ends the process (SIGKILL; a stopped one too) and waits for it.
    ~TokenSimProcess()
    {
        if (mInput >= 0)
            ::close(mInput);
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    TokenSimProcess(const TokenSimProcess&) = delete;
    TokenSimProcess& operator=(const TokenSimProcess&) = delete;

    /// Writes one command line to its standard input; false when not all of it went.
    bool say(const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(mInput, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void signal(int number) { ::kill(mPid, number); }
    /// Stops the process as a whole (SIGSTOP) and returns once each of its
    /// threads has stopped; false when that is not so within 5 s. kill()
    /// only starts a stop: the thread that takes the signal stops the others
    /// when it next runs, and until then a thread of the token may still
    /// answer a request. Works from any process that may read /proc.
    bool stop()
    {
        if (::kill(mPid, SIGSTOP) != 0)
            return false;
        return waitFor([this] { return everyThreadStopped(); });
    }
    pid_t pid() const { return mPid; }
    /// Waits for its end; its wait status.
    int wait()
    {
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        return status;
    }

private:
    /// Whether /proc shows each thread of the process stopped ('T').
    bool everyThreadStopped() const
    {
        const std::vector<std::string> tasks = tasksOf("/proc/" + std::to_string(mPid));
        return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(),
                                             [](const std::string& task) { return taskState(task) == 'T'; });
    }

    pid_t mPid = -1;
    int mInput = -1;
};

} // namespace test
} // namespace trevalk
