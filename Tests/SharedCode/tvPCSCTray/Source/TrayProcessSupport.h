// Helpers of the tests that run the tray program, in this process (WinMain on
// a thread of the test) or as a process of its own, and talk to it over its
// pipe as the reader driver does: private folders, the pipe's wire, the
// program's process and the probe of another process.
#pragma once

#include "ReaderStatus.h"
#include "TrayTestSupport.h"

#include "BleTestSupport.h"
#include "NamedPipeClientServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace traytest
{

/// Private folders for the pipe, the named objects and the probe sockets of
/// one test, pointed at by the TREVALK_* variables; English, no display and
/// no smart-card service unless a test sets one up.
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
        ::unsetenv("TREVALK_MODULE_PATH");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "en_US.UTF-8", 1);
        ::unsetenv("DISPLAY");
        ::setenv("PCSCLITE_CSOCK_NAME", (mRoot.path() + "/no-pcscd.comm").c_str(), 1);
    }
    std::string pipeDir() const { return mRoot.path() + "/pipe"; }
    std::string uiDir() const { return mRoot.path() + "/ui"; }
    const std::string& root() const { return mRoot.path(); }

private:
    BleTest::TempDirectory mRoot;
};

/// The folder of the tray program's pipe in the pipe directory (the pipe
/// name after "\\.\pipe\").
inline std::string trayPipeFolder(const std::string& pipeDir)
{
    const std::string name = trevalk::NamedPipeClientServer::PIPE_NAME;
    return pipeDir + "/" + name.substr(name.rfind('\\') + 1);
}

/// A connected socket of the test's own, closed when it goes, however the test ends.
class Connection
{
public:
    explicit Connection(int fd = -1) : mFd(fd) {}
    Connection(Connection&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
    ~Connection()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;

    int fd() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    /// Sends all bytes (blocking); false when not all went.
    bool send(const std::string& bytes) const
    {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Waits until the peer has sent something, without taking it.
    bool waitUntilReadable(std::chrono::milliseconds timeout) const { return waitForEvents(POLLIN, timeout); }
    /// Waits until the peer has closed its end (what it sent before may still be unread).
    bool waitUntilClosedByPeer(std::chrono::milliseconds timeout) const
    {
        return waitForEvents(POLLHUP, timeout);
    }

private:
    bool waitForEvents(short events, std::chrono::milliseconds timeout) const
    {
        pollfd p{mFd, POLLIN, 0};
        return waitFor([&] { return ::poll(&p, 1, 0) == 1 && (p.revents & events) != 0; }, timeout);
    }

    int mFd;
};

/// Connects to an offered instance of the tray program's pipe as any client of
/// the socket layout does (the first *.sock whose non-blocking connect
/// succeeds); no connection when none is offered in time.
inline Connection connectToTrayPipe(const std::string& pipeDir, std::chrono::milliseconds timeout)
{
    const std::string folder = trayPipeFolder(pipeDir);
    int connected = -1;
    waitFor(
        [&]
        {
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
                std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s", folder.c_str(),
                              name.c_str());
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
    return Connection(connected);
}

/// A pipe block as the wire carries it: type, 32-bit little-endian length, data.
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
/// until the server closes the connection or the time runs out.
inline WireReply exchangeOnTrayPipe(const std::string& pipeDir, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
{
    WireReply reply;
    const Connection connection = connectToTrayPipe(pipeDir, std::chrono::milliseconds(10000));
    if (!connection.valid())
        return reply;
    reply.connected = true;
    if (!connection.send(request))
        return reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{connection.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::recv(connection.fd(), buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            reply.closed = true;
            break;
        }
        reply.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

/// The tray program started as a process of its own with the environment of
/// this process plus extra variables (NAME=VALUE); killed if it still runs at
/// the end.
class TrayProcess
{
public:
    explicit TrayProcess(std::vector<std::string> extraEnvironment = {})
        : mEnvironment(std::move(extraEnvironment))
    {
        mPid = ::fork();
        if (mPid == 0)
        {
            for (std::string& setting : mEnvironment)
                ::putenv(&setting[0]);
            ::execl(TREVALK_TRAY_PROGRAM, TREVALK_TRAY_PROGRAM, static_cast<char*>(nullptr));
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
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    pid_t pid() const { return mPid; }

    /// The exit code (0 to 255) once the process has ended within the time;
    /// -1000 when it still runs, -2000 when a signal ended it.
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
    std::vector<std::string> mEnvironment;
    pid_t mPid = -1;
    bool mEnded = false;
};

/// One request to the probe of another process ($TREVALK_UI_DIR/<pid>.sock):
/// the reply lines up to and with the final "ok" or "error ..." line; empty
/// when the process serves no probe (yet).
inline std::vector<std::string> remoteProbe(const std::string& uiDir, pid_t pid, const std::string& request)
{
    std::vector<std::string> lines;
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%d.sock", uiDir.c_str(),
                  static_cast<int>(pid));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(s);
        return lines;
    }
    const std::string line = request + "\n";
    ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
    std::string pending;
    char buffer[1024];
    bool finished = false;
    while (!finished)
    {
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (lines.back() == "ok" || lines.back().rfind("error", 0) == 0)
                finished = true;
        }
    }
    ::close(s);
    return lines;
}

/// The last line of a probe reply ("ok", "error ..."); empty without a reply.
inline std::string remoteProbeResult(const std::string& uiDir, pid_t pid, const std::string& request)
{
    const std::vector<std::string> lines = remoteProbe(uiDir, pid, request);
    return lines.empty() ? std::string() : lines.back();
}

/// Chooses Exit from the tray menu of the program in another process, through
/// its probe; false when a step fails.
inline bool exitRemoteTray(const std::string& uiDir, pid_t pid)
{
    std::vector<std::string> icons;
    if (!waitFor(
            [&]
            {
                icons = remoteProbe(uiDir, pid, "icons");
                return icons.size() == 2 && icons[0].rfind("icon\t", 0) == 0;
            },
            kWait))
        return false;
    const std::string window = icons[0].substr(5, icons[0].find('\t', 5) - 5);
    return remoteProbeResult(uiDir, pid, "traymouse " + window + " 3192 rbuttondown 5 5") == "ok" &&
           remoteProbeResult(uiDir, pid, "wait-menu 10000") == "ok" &&
           remoteProbeResult(uiDir, pid, "choose 105") == "ok";
}

/// WinMain of the tray program on a thread of the test, with Exit from its
/// menu at the end if it still runs.
class RunningTray
{
public:
    /// Starts WinMain and waits for the tray icon; false when none came.
    bool start()
    {
        mExit = std::async(std::launch::async,
                           [] { return WinMain(GetModuleHandleA(nullptr), nullptr, nullptr, 0); });
        if (!waitFor([] { return trayIcon().has_value(); }, kWait))
            return false;
        mWindow = trayIcon()->window;
        return true;
    }

    HWND window() const { return mWindow; }
    std::future<int>& result() { return mExit; }

    /// Opens the tray menu with the mouse event at the point; its content.
    std::optional<probe::MenuInfo> openMenu(UINT button = WM_RBUTTONDOWN, POINT at = POINT{10, 10})
    {
        if (!probe::trayMouse(mWindow, TRAY_ICON_ID, button, at))
            return std::nullopt;
        return probe::waitForMenu(10000);
    }

    /// Chooses Exit and waits for WinMain's result (-1000 when it does not end).
    int exit()
    {
        if (!openMenu() || !probe::chooseMenuItem(IDM_EXIT))
            return -1000;
        if (mExit.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return -1000;
        return mExit.get();
    }

    ~RunningTray()
    {
        if (mExit.valid() && mExit.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            exit();
    }

private:
    std::future<int> mExit;
    HWND mWindow = nullptr;
};

} // namespace traytest
