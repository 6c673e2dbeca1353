// Test helper: code and programs run under another account than the test's
// (the tests run as root). The account is a bare numeric uid and gid without
// a passwd entry, as a desktop user's account looks to the system calls; no
// account is added to the machine. The guest account nobody is not used: the
// pipe denies it by design.
//
//   const int outcome = OtherAccount::run([&] { return ::access(path, W_OK) == 0 ? 0 : 1; });
//   pid_t tray = OtherAccount::spawn({TREVALK_TRAY_PROGRAM}, {"TREVALK_PIPE_DIR=..."});
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace OtherAccount
{

/// The account's uid and gid.
constexpr uid_t kUid = 4711;
constexpr gid_t kGid = 4711;

/// Whether the test can switch accounts (it runs as root).
inline bool available()
{
    return ::geteuid() == 0;
}

/// In a forked child: the account with no supplementary groups; false when
/// the switch failed.
inline bool become(uid_t uid = kUid, gid_t gid = kGid)
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

/// Runs body in a forked child under the account and returns its result (0
/// to 255), or -1 when the child could not switch or ended otherwise. The
/// parent may have threads, so body makes system calls only.
template <class Body> int run(Body body, uid_t uid = kUid, gid_t gid = kGid)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        if (!become(uid, gid))
            ::_exit(255);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

/// Starts a program under the account with this process's environment plus
/// extra settings (NAME=VALUE); its standard error and output go to
/// outputPath when it is not empty. The pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> extraEnvironment = {},
                   const std::string& outputPath = "", uid_t uid = kUid, gid_t gid = kGid)
{
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (!outputPath.empty())
        {
            const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd >= 0)
            {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
        }
        for (std::string& setting : extraEnvironment)
            ::putenv(&setting[0]);
        if (!become(uid, gid))
            ::_exit(126);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    return child;
}

/// What a client of the account saw when it connected to a socket and sent
/// one byte.
enum Outcome
{
    kRefused = 10,          // the connect failed (no access to the socket or its folder)
    kClosedUnanswered = 11, // connected, and the server closed the connection without a byte
    kAnswered = 12,         // the server sent a byte
    kKeptOpen = 13,         // connected, and the connection was still open after the wait
};

/// Connects to the Unix-domain socket at path as the account, sends data
/// (not empty) and waits up to waitMs for the server's answer or close.
inline int connectAndSend(const std::string& path, const std::string& data = "q", int waitMs = 1500)
{
    return run(
        [&]
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return kRefused;
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) != 1)
                return kKeptOpen;
            char c = 0;
            return ::recv(fd, &c, 1, 0) > 0 ? kAnswered : kClosedUnanswered;
        });
}

} // namespace OtherAccount
