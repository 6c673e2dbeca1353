// A private X server (Xvfb) for one test, on a display number that it picks
// itself; DISPLAY points at it while the object lives. The server does not
// reset when its last client leaves (the tests' xdotool calls are short-lived
// clients), and the object is ready once a client has been served.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

class XvfbDisplay
{
public:
    /// log: where the server's messages go (/dev/null when empty).
    explicit XvfbDisplay(const std::string& log = "") : mLog(log)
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
                   "-noreset", nullptr);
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
        // A client served (xdpyinfo's exit code 0) within 20 s, polled.
        const std::string probe = "xdpyinfo -display " + mDisplay + " >/dev/null 2>&1";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(mAccepting = std::system(probe.c_str()) == 0) && serverRunning() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!mAccepting)
            mReason = "Xvfb reported " + mDisplay + " but served no client within 20 s; " + state();
    }

    ~XvfbDisplay()
    {
        if (mPid > 0)
        {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }

    /// Whether Xvfb started and reported its display; when not, reason()
    /// says why (a test skips: no X server can run here).
    bool running() const { return !mDisplay.empty(); }
    /// Whether the running server served a client; when not, reason() says
    /// what became of it (a test fails: the server is there but broken).
    bool accepting() const { return mAccepting; }
    const std::string& reason() const { return mReason; }
    const std::string& display() const { return mDisplay; }

    /// What the server is doing now, with its messages, for a failure's text.
    std::string state()
    {
        std::string text = serverRunning() ? "Xvfb on " + mDisplay + " is running"
                                           : "Xvfb on " + mDisplay + " has ended (wait status " +
                                                 std::to_string(mStatus) + ")";
        std::ifstream in(mLog);
        const std::string messages((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text + (messages.empty() ? ", no messages" : ", its messages:\n" + messages);
    }

private:
    bool serverRunning()
    {
        if (mPid > 0 && waitpid(mPid, &mStatus, WNOHANG) == mPid)
            mPid = -1;
        return mPid > 0;
    }

    pid_t mPid = -1;
    int mStatus = 0;
    bool mAccepting = false;
    std::string mLog;
    std::string mDisplay;
    std::string mReason;
};
