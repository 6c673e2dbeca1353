#include "PipeEnd.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace trevalk
{
namespace platform
{
namespace pipe
{

BOOL PipeEnd::overlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes, BOOL)
{
    if (overlapped->Internal == static_cast<ULONG_PTR>(STATUS_PENDING))
    {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (bytes != nullptr)
        *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    const DWORD error = static_cast<DWORD>(overlapped->Internal);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL PipeEnd::cancel(LPOVERLAPPED)
{
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

void completeOverlapped(LPOVERLAPPED overlapped, DWORD error, DWORD bytes)
{
    if (overlapped == nullptr)
        return;
    overlapped->InternalHigh = bytes;
    overlapped->Internal = error;
    if (overlapped->hEvent != nullptr)
        SetEvent(overlapped->hEvent);
}

void startOverlapped(LPOVERLAPPED overlapped)
{
    overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr)
        ResetEvent(overlapped->hEvent);
}

DWORD sendAll(int fd, const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n >= 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return ERROR_NO_DATA;
    }
    return ERROR_SUCCESS;
}

BOOL writeAll(int fd, LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
        startOverlapped(overlapped);
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    const DWORD error = sendAll(fd, static_cast<const char*>(buffer), size);
    completeOverlapped(overlapped, error, error == ERROR_SUCCESS ? size : 0);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    if (bytesWritten != nullptr)
        *bytesWritten = size;
    return TRUE;
}

void waitUntilPeerHasRead(int fd)
{
    // On a Unix-domain stream socket SIOCOUTQ counts the bytes that the peer
    // has not read yet; a peer that closes drops them, so the count falls to
    // 0 then too.
    auto pause = std::chrono::microseconds(50);
    for (;;)
    {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread <= 0)
            return;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(2))
            pause *= 2;
    }
}

DWORD receiveError(int)
{
    // Every failure of a connected stream socket (reset, shut down) means
    // that the other end is gone.
    return ERROR_BROKEN_PIPE;
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
