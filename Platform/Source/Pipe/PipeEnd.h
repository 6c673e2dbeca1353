// The two kinds of named-pipe handle (server instance, client end) and the
// socket helpers they share.
#pragma once

#include "../Handle/KernelObject.h"
#include "windows.h"

#include <cstddef>

namespace trevalk
{
namespace platform
{
namespace pipe
{

/// One end of a pipe connection; ReadFile, WriteFile, FlushFileBuffers,
/// GetOverlappedResult and CancelIoEx reach it through its handle. Each call
/// sets the last error as documented in fileapi.h and ioapiset.h.
class PipeEnd : public KernelObject
{
public:
    virtual BOOL read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) = 0;
    virtual BOOL write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) = 0;
    virtual BOOL flush() = 0;
    /// The default serves handles whose operations all end inside their call.
    virtual BOOL overlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
    /// The default: nothing is ever pending (ERROR_NOT_FOUND).
    virtual BOOL cancel(LPOVERLAPPED overlapped);
};

/// Writes the outcome into the record (bytes, then the error code) and
/// signals its event; nothing for a null record.
void completeOverlapped(LPOVERLAPPED overlapped, DWORD error, DWORD bytes);

/// Marks the record as running and resets its event.
void startOverlapped(LPOVERLAPPED overlapped);

/// Sends every byte on a stream socket (blocking or not), without SIGPIPE.
/// 0, or ERROR_NO_DATA when the peer has closed its end.
DWORD sendAll(int fd, const char* data, std::size_t size);

/// WriteFile on a connected socket: sends every byte and completes the
/// record, if any, inside the call.
BOOL writeAll(int fd, LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

/// Returns once the peer has read everything sent on fd, or has gone.
void waitUntilPeerHasRead(int fd);

/// The Win32 code for a failed receive: the peer's end is gone.
DWORD receiveError(int error);

} // namespace pipe
} // namespace platform
} // namespace trevalk
