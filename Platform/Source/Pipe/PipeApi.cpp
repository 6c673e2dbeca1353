// The named-pipe and overlapped I/O calls: each finds the handle's pipe end
// and hands the call to it (WriteFile on an ordinary file goes to the file).
// No C++ exception leaves these C interfaces.
#include "../File/LocalFile.h"
#include "PipeEnd.h"
#include "PipeInstance.h"
#include "SecurityDescriptor.h"

#include "windows.h"

#include <memory>

namespace
{
using trevalk::platform::findHandleAs;
using trevalk::platform::pipe::PipeEnd;
using trevalk::platform::pipe::PipeInstance;

template <class Kind> std::shared_ptr<Kind> findPipe(HANDLE handle)
{
    std::shared_ptr<Kind> pipe = findHandleAs<Kind>(handle);
    if (!pipe)
        SetLastError(ERROR_INVALID_HANDLE);
    return pipe;
}

template <class Call> BOOL guarded(Call call)
{
    try
    {
        return call();
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
} // namespace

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
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr)
    {
        descriptor = asSecurityDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
        if (descriptor == nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
    }
    try
    {
        return PipeInstance::create(lpName, dwOpenMode, dwPipeMode, descriptor);
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    return guarded(
        [&]
        {
            auto instance = findPipe<PipeInstance>(hNamedPipe);
            return instance ? instance->connect(lpOverlapped) : FALSE;
        });
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    return guarded(
        [&]
        {
            auto instance = findPipe<PipeInstance>(hNamedPipe);
            return instance ? instance->disconnect() : FALSE;
        });
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return guarded(
        [&]
        {
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped) : FALSE;
        });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return guarded(
        [&]
        {
            if (auto file = findHandleAs<trevalk::platform::file::LocalFile>(hFile))
                return file->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped)
                       : FALSE;
        });
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    return guarded(
        [&]
        {
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->flush() : FALSE;
        });
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait)
{
    if (lpOverlapped == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return guarded(
        [&]
        {
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->overlappedResult(lpOverlapped, lpNumberOfBytesTransferred, bWait) : FALSE;
        });
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    return guarded(
        [&]
        {
            auto end = findPipe<PipeEnd>(hFile);
            return end ? end->cancel(lpOverlapped) : FALSE;
        });
}
