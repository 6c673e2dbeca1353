#include "PipeClient.h"

#include "PipeDirectory.h"
#include "SecurityDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// Whether the server at the other end of fd is the account that owns the
// socket file: every account may add files to the shared pipe folder, so a
// link to a socket elsewhere or a file in the name of another account is no
// instance of the pipe. The guest and anonymous account (nobody) offers none.
bool isOwnersServer(int fd, uid_t fileOwner)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == fileOwner && credentials.uid != nobodyUid();
}

// A non-blocking connect: a Unix-domain socket whose one-place queue is
// taken refuses with EAGAIN at once instead of waiting, so a busy instance
// is told apart from a stale socket (ECONNREFUSED: nobody listens).
Attempt tryConnect(const std::string& path, int& fd)
{
    fd = -1;
    struct stat file
    {
    };
    if (::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode))
        return Attempt::NoInstance;
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Attempt::NoInstance;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        if (!isOwnersServer(fd, file.st_uid))
        {
            ::close(fd);
            fd = -1;
            return Attempt::NoInstance;
        }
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

HANDLE PipeClient::open(const std::string& path, DWORD creationDisposition, DWORD flagsAndAttributes)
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
            return insertHandle(
                std::make_shared<PipeClient>(fd, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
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

PipeClient::PipeClient(int fd, bool overlapped) : mFd(fd), mOverlapped(overlapped) {}

PipeClient::~PipeClient()
{
    {
        std::unique_lock<std::mutex> lock(mLock);
        cancelAllLocked(lock);
    }
    if (mFd >= 0)
        ::close(mFd);
}

BOOL PipeClient::read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (mOverlapped && overlapped != nullptr)
        return readPending(buffer, size, bytesRead, overlapped);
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

BOOL PipeClient::readPending(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    std::lock_guard<std::mutex> guard(mLock);
    reapLocked();
    if (bytesRead != nullptr)
        *bytesRead = 0;
    ssize_t n = 0;
    if (size != 0)
    {
        do
            n = ::recv(mFd, buffer, size, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
    }
    startOverlapped(overlapped);
    if (size == 0 || n > 0)
    {
        completeOverlapped(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n));
        if (bytesRead != nullptr)
            *bytesRead = static_cast<DWORD>(n);
        return TRUE;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
    {
        const DWORD error = receiveError(n == 0 ? 0 : errno);
        completeOverlapped(overlapped, error, 0);
        SetLastError(error);
        return FALSE;
    }
    auto read = std::make_shared<PendingRead>();
    read->overlapped = overlapped;
    read->buffer = static_cast<char*>(buffer);
    read->size = size;
    mReads.push_back(read);
    read->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read->wakeFd < 0)
    {
        finishLocked(*read, ERROR_NOT_ENOUGH_MEMORY, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    try
    {
        read->worker = std::thread([this, read] { watch(read); });
    }
    catch (...)
    {
        finishLocked(*read, ERROR_NOT_ENOUGH_MEMORY, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void PipeClient::watch(const std::shared_ptr<PendingRead>& read)
{
    // The socket stays open while a read is pending: the destructor and
    // onClose wait for every read to end before they let it go.
    for (;;)
    {
        pollfd fds[2] = {{mFd, POLLIN, 0}, {read->wakeFd, POLLIN, 0}};
        const int polled = ::poll(fds, 2, -1);
        const int pollError = errno;
        std::lock_guard<std::mutex> guard(mLock);
        if (read->cancelled)
            return finishLocked(*read, ERROR_OPERATION_ABORTED, 0);
        if (polled < 0)
        {
            if (pollError == EINTR)
                continue;
            return finishLocked(*read, ERROR_INVALID_HANDLE, 0);
        }
        const ssize_t n = ::recv(mFd, read->buffer, read->size, MSG_DONTWAIT);
        if (n > 0)
            return finishLocked(*read, ERROR_SUCCESS, static_cast<DWORD>(n));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        return finishLocked(*read, receiveError(n == 0 ? 0 : errno), 0);
    }
}

void PipeClient::finishLocked(PendingRead& read, DWORD error, DWORD bytes)
{
    completeOverlapped(read.overlapped, error, bytes);
    read.done = true;
    mChanged.notify_all();
}

void PipeClient::cancelLocked(PendingRead& read)
{
    if (read.done || read.cancelled)
        return;
    read.cancelled = true;
    const std::uint64_t one = 1;
    if (::write(read.wakeFd, &one, sizeof one) < 0)
    {
        // The counter cannot overflow with one write per read.
    }
}

void PipeClient::cancelAllLocked(std::unique_lock<std::mutex>& lock)
{
    for (const auto& read : mReads)
        cancelLocked(*read);
    mChanged.wait(lock,
                  [this]
                  {
                      for (const auto& read : mReads)
                          if (!read->done)
                              return false;
                      return true;
                  });
    reapLocked();
}

void PipeClient::reapLocked()
{
    reapFinished(mReads);
}

BOOL PipeClient::overlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait)
{
    std::unique_lock<std::mutex> lock(mLock);
    return overlappedResultOf(lock, mChanged, mReads, overlapped, bytes, wait);
}

BOOL PipeClient::cancel(LPOVERLAPPED overlapped)
{
    std::lock_guard<std::mutex> guard(mLock);
    // A read that is being cancelled is not found again.
    return cancelOf(mReads, overlapped,
                    [this](PendingRead& read)
                    {
                        if (read.cancelled)
                            return false;
                        cancelLocked(read);
                        return true;
                    });
}

void PipeClient::onClose()
{
    {
        std::unique_lock<std::mutex> lock(mLock);
        cancelAllLocked(lock);
    }
    ::shutdown(mFd, SHUT_RDWR);
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
