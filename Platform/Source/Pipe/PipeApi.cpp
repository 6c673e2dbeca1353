// The named-pipe and overlapped I/O calls: each finds the handle's pipe end
// and hands the call to it (WriteFile on an ordinary file goes to the file).
// No C++ exception leaves these C interfaces.
#include "../Base/NoExceptions.h"
#include "../File/LocalFile.h"
#include "PipeEnd.h"
#include "PipeInstance.h"
#include "SecurityDescriptor.h"

#include "windows.h"

#include <memory>

namespace
{
using trevalk::platform::findHandleAs;
using trevalk::platform::withoutExceptions;
using trevalk::platform::pipe::PipeEnd;
using trevalk::platform::pipe::PipeInstance;

// Sets ERROR_INVALID_HANDLE for a handle that is missing or not of Kind, so each caller only has
// to return FALSE on null.
template <class Kind> std::shared_ptr<Kind> findPipe(HANDLE handle)
{
    std::shared_ptr<Kind> pipe = findHandleAs<Kind>(handle);
    if (!pipe)
        SetLastError(ERROR_INVALID_HANDLE);
    return pipe;
}

} // namespace

// The unnamed arguments (instance count, buffer sizes, default timeout) are ignored.
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    using namespace trevalk::platform::pipe;
    if (lpName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const SecurityDescriptorBlock* descriptor = nullptr;
    // A null descriptor means the default; a descriptor that asSecurityDescriptor does not
    // recognize is refused rather than ignored.
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr)
    {
        descriptor = asSecurityDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
        if (descriptor == nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
    }
    // An exception from create gives INVALID_HANDLE_VALUE instead of crossing the C interface.
    return withoutExceptions(INVALID_HANDLE_VALUE, [&]
                             { return PipeInstance::create(lpName, dwOpenMode, dwPipeMode, descriptor); });
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    return withoutExceptions(FALSE,
                             [&]
                             {
                                 // Only a server instance can connect; a client end's handle fails
                                 // with ERROR_INVALID_HANDLE.
                                 auto instance = findPipe<PipeInstance>(hNamedPipe);
                                 return instance ? instance->connect(lpOverlapped) : FALSE;
                             });
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    return withoutExceptions(FALSE,
                             [&]
                             {
                                 // Disconnecting, too, is for server instances only.
                                 auto instance = findPipe<PipeInstance>(hNamedPipe);
                                 return instance ? instance->disconnect() : FALSE;
                             });
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return withoutExceptions(
        FALSE,
        [&]
        {
            // Reads go only to pipe ends; any other handle, an ordinary file included, fails with
            // ERROR_INVALID_HANDLE.
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped) : FALSE;
        });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return withoutExceptions(
        FALSE,
        [&]
        {
            // Files are tried first, and lpOverlapped is not passed to them. When the handle is no
            // file, findPipe sets the error if it is no pipe end either.
            if (auto file = findHandleAs<trevalk::platform::file::LocalFile>(hFile))
                return file->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped)
                       : FALSE;
        });
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    return withoutExceptions(FALSE,
                             [&]
                             {
                                 // Flushing is defined for pipe ends only, so a file handle gives
                                 // ERROR_INVALID_HANDLE.
                                 auto end = findPipe<PipeEnd>(hFile);
                                 return end ? end->flush() : FALSE;
                             });
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait)
{
    // This is checked before the handle is looked up, so a null OVERLAPPED gives
    // ERROR_INVALID_PARAMETER even for a bad handle.
    if (lpOverlapped == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return withoutExceptions(
        FALSE,
        [&]
        {
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->overlappedResult(lpOverlapped, lpNumberOfBytesTransferred, bWait) : FALSE;
        });
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    return withoutExceptions(FALSE,
                             [&]
                             {
                                 // A handle that is no pipe end fails with ERROR_INVALID_HANDLE;
                                 // otherwise the end decides which of its operations lpOverlapped
                                 // names.
                                 auto end = findPipe<PipeEnd>(hFile);
                                 return end ? end->cancel(lpOverlapped) : FALSE;
                             });
}
