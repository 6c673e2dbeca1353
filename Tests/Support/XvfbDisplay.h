// A private X server (Xvfb) for one test, on a display number that it picks
// itself; DISPLAY points at it while the object lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class XvfbDisplay
{
public:
    /// log: where the server's messages go (/dev/null when empty).
    explicit XvfbDisplay(const std::string& log = "")
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        mPid = fork();
        if (mPid == 0)
        {
            dup2(fds[1], 3);
            const int null = open("/dev/null", O_WRONLY);
            const int messages = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 1);
            dup2(messages >= 0 ? messages : null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   nullptr);
            _exit(127);
        }
        close(fds[1]);
        char number[16] = {};
        ssize_t got = 0;
        while (mPid > 0 && got < static_cast<ssize_t>(sizeof number - 1))
        {
            const ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0)
                break;
            got += n;
            if (number[got - 1] == '\n')
                break;
        }
        close(fds[0]);
        if (got <= 1)
        {
            mReason = "Xvfb could not start (is the xvfb package installed?)";
            return;
        }
        mDisplay = ":" + std::string(number, static_cast<std::size_t>(got - 1));
        ::setenv("DISPLAY", mDisplay.c_str(), 1);
    }

    ~XvfbDisplay()
    {
        if (mPid > 0)
        {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool running() const { return !mDisplay.empty(); }
    const std::string& reason() const { return mReason; }
    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
    std::string mReason;
};
