// Helpers of the tests that run the tray program as a process or talk to it
// over its pipe: private folders, the pipe's wire, the program's process and
// the probe of another process.
#pragma once

#include "TrayTestSupport.h"

#include "BleTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace traytest
{

/// Private folders for the pipe, the named objects and the probe sockets of
/// one test, pointed at by the TREVALK_* variables while it lives; no display.
class TrayEnvironment
{
public:
    TrayEnvironment()
    {
        for (const char* name : {"pipe", "objects", "ui"})
            ::mkdir((mRoot.path() + "/" + name).c_str(), 0700);
        ::setenv("TREVALK_PIPE_DIR", pipeDir().c_str(), 1);
        ::setenv("TREVALK_OBJECTS_DIR", (mRoot.path() + "/objects").c_str(), 1);
        ::setenv("TREVALK_UI_DIR", uiDir().c_str(), 1);
        ::setenv("TREVALK_DESKTOP", "Default", 1);
        ::setenv("TREVALK_SESSION_ID", "7", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "en_US.UTF-8", 1);
        ::unsetenv("DISPLAY");
        // No smart-card service for programs started from the test.
        ::setenv("PCSCLITE_CSOCK_NAME", (mRoot.path() + "/pcscd.comm").c_str(), 1);
    }
    std::string pipeDir() const { return mRoot.path() + "/pipe"; }
    std::string uiDir() const { return mRoot.path() + "/ui"; }
    const std::string& root() const { return mRoot.path(); }

private:
    BleTest::TempDirectory mRoot;
};

/// The folder of the tray program's pipe in the pipe directory.
inline std::string trayPipeFolder(const std::string& pipeDir)
{
    return pipeDir + "/tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52";
}

/// Connects to an offered instance of the tray program's pipe, as a client of
/// the pipe directory's socket layout does; -1 when none is offered in time.
inline int connectToTrayPipe(const std::string& pipeDir, std::chrono::milliseconds timeout)
{
    const std::string folder = trayPipeFolder(pipeDir);
    int connected = -1;
    waitFor(
        [&] {
            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr)
                return false;
            while (dirent* entry = ::readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name.size() < 5 || name.compare(name.size() - 5, 5, ".sock") != 0)
                    continue;
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s", folder.c_str(), name.c_str());
                if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
                {
                    ::fcntl(s, F_SETFL, 0);
                    connected = s;
                    break;
                }
                ::close(s);
            }
            ::closedir(dir);
            return connected >= 0;
        },
        timeout);
    return connected;
}

/// A pipe block: type, 32-bit little-endian length, data.
inline std::string block(unsigned char type, const std::string& data)
{
    std::string bytes(1, static_cast<char>(type));
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes + data;
}

/// What came back on one connection: the bytes until the server closed it,
/// and whether it closed within the time.
struct WireReply
{
    bool connected = false;
    bool closed = false;
    std::string bytes;
};

/// Sends request on a new connection to the tray program's pipe and reads
/// until the server closes the connection (or the time runs out).
inline WireReply exchangeOnTrayPipe(const std::string& pipeDir, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    WireReply reply;
    const int s = connectToTrayPipe(pipeDir, std::chrono::milliseconds(10000));
    if (s < 0)
        return reply;
    reply.connected = true;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    {
        ::close(s);
        return reply;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            reply.closed = true;
            break;
        }
        reply.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    return reply;
}

/// The tray program started as a process of its own with the environment of
/// this process plus extra variables; ended (SIGKILL) if it still runs at the
/// end.
class TrayProcess
{
public:
    explicit TrayProcess(const std::vector<std::string>& extraEnvironment = {})
    {
        mPid = ::fork();
        if (mPid == 0)
        {
            for (const std::string& setting : extraEnvironment)
                ::putenv(const_cast<char*>(setting.c_str()));
            ::execl(TREVALK_TRAY_PROGRAM, TREVALK_TRAY_PROGRAM, nullptr);
            ::_exit(127);
        }
    }
    ~TrayProcess()
    {
        if (mPid > 0 && !mEnded)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    pid_t pid() const { return mPid; }

    /// The exit code once the process has ended within the time, else -1000.
    int exitCode(std::chrono::milliseconds timeout)
    {
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeout);
        if (!ended)
            return -1000;
        mEnded = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2000;
    }

private:
    pid_t mPid = -1;
    bool mEnded = false;
};

/// One request to the probe of another process ($TREVALK_UI_DIR/<pid>.sock):
/// the reply lines up to and with the final "ok" or "error ..." line; empty
/// when the process serves no probe.
inline std::vector<std::string> remoteProbe(const std::string& uiDir, pid_t pid, const std::string& request)
{
    std::vector<std::string> lines;
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%d.sock", uiDir.c_str(), static_cast<int>(pid));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(s);
        return lines;
    }
    const std::string line = request + "\n";
    ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
    std::string pending;
    char buffer[1024];
    for (;;)
    {
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        bool finished = false;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (lines.back() == "ok" || lines.back().rfind("error", 0) == 0)
                finished = true;
        }
        if (finished)
            break;
    }
    ::close(s);
    return lines;
}

} // namespace traytest
