// The client end of a named pipe: one connected stream socket, synchronous.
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
    /// servers do not count), ERROR_INVALID_NAME for a name that is not one
    /// folder name, ERROR_INVALID_PARAMETER unless OPEN_EXISTING.
    static HANDLE open(const std::string& path, DWORD creationDisposition);

    explicit PipeClient(int fd);
    ~PipeClient() override;

    /// Blocks until data arrives or the server's end is gone.
    BOOL read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    BOOL write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    BOOL flush() override;
    /// Ends the connection; a read blocked on another thread returns with
    /// ERROR_BROKEN_PIPE.
    void onClose() override;

private:
    int mFd;
};

} // namespace pipe
} // namespace platform
} // namespace trevalk
