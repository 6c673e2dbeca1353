#include "PipeClient.h"

#include "PipeDirectory.h"
#include "SecurityDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A read that is being cancelled is not found again by CancelIoEx.
PipeClient::PipeClient(int fd, bool overlapped)
    : PipeEnd(EndingOperations::NotFound), mFd(fd), mOverlapped(overlapped)
{
}

PipeClient::~PipeClient()
{
    // No read is pending: each keeps the end alive while it runs.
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
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    std::unique_lock<std::mutex> lock(mLock);
    {
        // Receives under the lock (see PipeEnd), waits for data without it.
        const BlockingCall call(*this);
        while ((error = receiveLocked(mFd, buffer, size, bytes)) == ERROR_IO_PENDING)
        {
            error = waitInCallUnlocked(lock, mFd, POLLIN, nullptr);
            if (error != ERROR_SUCCESS)
                break;
        }
    }
    lock.unlock();
    completeOverlapped(overlapped, error, bytes);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    if (bytesRead != nullptr)
        *bytesRead = bytes;
    return TRUE;
}

BOOL PipeClient::write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    std::unique_lock<std::mutex> lock(mLock);
    if (mOverlapped && overlapped != nullptr)
        return writeOverlappedLocked(mFd, buffer, size, bytesWritten, overlapped);
    return writeAllLocked(lock, mFd, buffer, size, bytesWritten, overlapped);
}

BOOL PipeClient::flush()
{
    std::unique_lock<std::mutex> lock(mLock);
    return waitUntilPeerHasReadLocked(lock, mFd);
}

BOOL PipeClient::readPending(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    std::lock_guard<std::mutex> guard(mLock);
    reapLocked();
    if (bytesRead != nullptr)
        *bytesRead = 0;
    DWORD bytes = 0;
    const DWORD error = receiveLocked(mFd, buffer, size, bytes);
    if (error == ERROR_SUCCESS)
    {
        startOverlapped(overlapped);
        completeOverlapped(overlapped, ERROR_SUCCESS, bytes);
        if (bytesRead != nullptr)
            *bytesRead = bytes;
        return TRUE;
    }
    if (error != ERROR_IO_PENDING)
    {
        startOverlapped(overlapped);
        completeOverlapped(overlapped, error, 0);
        SetLastError(error);
        return FALSE;
    }
    auto read = std::make_shared<Operation>();
    read->overlapped = overlapped;
    read->kind = Kind::Read;
    read->buffer = static_cast<char*>(buffer);
    read->size = size;
    if (!startLocked(read))
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

int PipeClient::socketOfLocked(const Operation&, DWORD&)
{
    // The socket stays open while a read is pending: onClose ends every read
    // before it shuts the socket down, and the read keeps the end alive.
    return mFd;
}

bool PipeClient::proceedLocked(Operation& operation, DWORD& error, DWORD& bytes)
{
    error = receiveLocked(mFd, operation.buffer, operation.size, bytes);
    return error != ERROR_IO_PENDING;
}

void PipeClient::onClose()
{
    // The socket is shut down, not closed: a call that found the handle
    // before its close may still hold the end, and meets the shut-down
    // socket, never a number that names another file.
    std::unique_lock<std::mutex> lock(mLock);
    cancelAllLocked(lock, ERROR_OPERATION_ABORTED, mFd);
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
