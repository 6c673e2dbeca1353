#include "PipeClient.h"

#include "PipeDirectory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace trevalk
{
namespace platform
{
namespace pipe
{

namespace
{
enum class Attempt
{
    Connected,
    Busy,
    Denied,
    NoInstance
};

// A non-blocking connect: a Unix-domain socket whose one-place queue is
// taken refuses with EAGAIN at once instead of waiting, so a busy instance
// is told apart from a stale socket (ECONNREFUSED: nobody listens).
Attempt tryConnect(const std::string& path, int& fd)
{
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Attempt::NoInstance;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return Attempt::Connected;
    }
    const int error = errno;
    ::close(fd);
    fd = -1;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return Attempt::Busy;
    if (error == EACCES || error == EPERM)
        return Attempt::Denied;
    return Attempt::NoInstance;
}
} // namespace

HANDLE PipeClient::open(const std::string& path, DWORD creationDisposition)
{
    std::string folder;
    if (!pipeFolder(path, folder))
    {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool busy = false;
    bool denied = false;
    for (const std::string& socketPath : instanceSockets(folder))
    {
        if (socketPath.size() > kMaxSocketPath)
            continue;
        int fd = -1;
        switch (tryConnect(socketPath, fd))
        {
        case Attempt::Connected:
            SetLastError(ERROR_SUCCESS);
            return insertHandle(std::make_shared<PipeClient>(fd));
        case Attempt::Busy:
            busy = true;
            break;
        case Attempt::Denied:
            denied = true;
            break;
        case Attempt::NoInstance:
            break;
        }
    }
    SetLastError(busy ? ERROR_PIPE_BUSY : denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

PipeClient::PipeClient(int fd) : mFd(fd) {}

PipeClient::~PipeClient()
{
    if (mFd >= 0)
        ::close(mFd);
}

BOOL PipeClient::read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
        startOverlapped(overlapped);
    if (bytesRead != nullptr)
        *bytesRead = 0;
    ssize_t n = 0;
    if (size != 0)
    {
        do
            n = ::recv(mFd, buffer, size, 0);
        while (n < 0 && errno == EINTR);
    }
    if (size != 0 && n <= 0)
    {
        const DWORD error = receiveError(n == 0 ? 0 : errno);
        completeOverlapped(overlapped, error, 0);
        SetLastError(error);
        return FALSE;
    }
    if (bytesRead != nullptr)
        *bytesRead = static_cast<DWORD>(n);
    completeOverlapped(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n));
    return TRUE;
}

BOOL PipeClient::write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    return writeAll(mFd, buffer, size, bytesWritten, overlapped);
}

BOOL PipeClient::flush()
{
    waitUntilPeerHasRead(mFd);
    return TRUE;
}

void PipeClient::onClose()
{
    ::shutdown(mFd, SHUT_RDWR);
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
