// The client end of a named pipe: one connected stream socket. Opened with
// FILE_FLAG_OVERLAPPED, a read that finds nothing and a write that the server
// has not read wait on a thread of their own that writes the outcome into the
// OVERLAPPED record and signals its event; otherwise reads and writes block
// on the caller's thread.
#pragma once

#include "PipeEnd.h"

#include <string>

namespace trevalk
{
namespace platform
{
namespace pipe
{

class PipeClient : public PipeEnd
{
public:
    /// CreateFileA for "\\.\pipe\NAME": tries the instance sockets of the
    /// pipe's folder and takes the first that accepts. INVALID_HANDLE_VALUE
    /// with ERROR_PIPE_BUSY when instances exist and all have a client,
    /// ERROR_ACCESS_DENIED when the only ones are out of the caller's reach,
    /// ERROR_FILE_NOT_FOUND when none is offered (stale sockets of ended
    /// servers do not count, nor a socket whose server is not the account
    /// that owns the file, nor a server of nobody, nor anything but a socket
    /// file), ERROR_INVALID_NAME for a name that is not one folder name,
    /// ERROR_INVALID_PARAMETER unless OPEN_EXISTING. The handle is overlapped
    /// when flagsAndAttributes has FILE_FLAG_OVERLAPPED.
    static HANDLE open(const std::string& path, DWORD creationDisposition, DWORD flagsAndAttributes);

    PipeClient(int fd, bool overlapped);
    ~PipeClient() override;

    /// With a record on an overlapped handle: what is there at once, else
    /// ERROR_IO_PENDING until data arrives or the server's end is gone
    /// (ERROR_BROKEN_PIPE). Otherwise blocks until then.
    BOOL read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    /// With a record on an overlapped handle: pending until the server has
    /// read every byte (PipeEnd::writeOverlappedLocked). Otherwise sends
    /// every byte on the caller's thread.
    BOOL write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    BOOL flush() override;
    /// Ends the pending operations and the blocking calls on other threads
    /// (ERROR_OPERATION_ABORTED), and shuts the connection down.
    void onClose() override;

private:
    const int mFd;
    const bool mOverlapped;

    BOOL readPending(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped);
    int socketOfLocked(const Operation& operation, DWORD& error) override;
    bool proceedLocked(Operation& operation, DWORD& error, DWORD& bytes) override;
};

} // namespace pipe
} // namespace platform
} // namespace trevalk
