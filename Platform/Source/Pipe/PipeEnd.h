// The two kinds of named-pipe handle (server instance, client end) and the
// socket helpers they share.
#pragma once

#include "../Handle/KernelObject.h"
#include "windows.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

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

protected:
    // For the ends whose overlapped operations run on threads of their own,
    // kept in a list under the end's lock. An operation has `overlapped` (its
    // caller's record), `done` (set by its thread under the lock, which then
    // notifies the end's condition), `wakeFd` (an eventfd, or -1) and `worker`
    // (its thread).

    /// GetOverlappedResult with lock held: waits for the operation of
    /// overlapped that still runs (without wait: ERROR_IO_INCOMPLETE), reaps
    /// the finished ones, releases lock and gives the record's outcome.
    template <typename Operation>
    BOOL overlappedResultOf(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            std::list<std::shared_ptr<Operation>>& operations, LPOVERLAPPED overlapped,
                            LPDWORD bytes, BOOL wait);

    /// CancelIoEx with the end's lock held: cancel(operation) for each
    /// operation of overlapped (of every record for null) that has not ended;
    /// cancel returns whether it counts as cancelled. ERROR_NOT_FOUND when none
    /// does.
    template <typename Operation, typename Cancel>
    static BOOL cancelOf(std::list<std::shared_ptr<Operation>>& operations, LPOVERLAPPED overlapped,
                         Cancel cancel);

    /// With the end's lock held: joins the threads of the finished operations,
    /// closes their wake descriptors and removes them from the list.
    template <typename Operation> static void reapFinished(std::list<std::shared_ptr<Operation>>& operations);
};

template <typename Operation>
BOOL PipeEnd::overlappedResultOf(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                 std::list<std::shared_ptr<Operation>>& operations, LPOVERLAPPED overlapped,
                                 LPDWORD bytes, BOOL wait)
{
    for (const auto& operation : operations)
    {
        if (operation->overlapped != overlapped || operation->done)
            continue;
        if (!wait)
        {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        const std::shared_ptr<Operation> running = operation;
        changed.wait(lock, [&running] { return running->done; });
        break;
    }
    reapFinished(operations);
    lock.unlock();
    return PipeEnd::overlappedResult(overlapped, bytes, wait);
}

template <typename Operation, typename Cancel>
BOOL PipeEnd::cancelOf(std::list<std::shared_ptr<Operation>>& operations, LPOVERLAPPED overlapped,
                       Cancel cancel)
{
    bool found = false;
    for (const auto& operation : operations)
    {
        if (operation->done || (overlapped != nullptr && operation->overlapped != overlapped))
            continue;
        if (cancel(*operation))
            found = true;
    }
    if (!found)
    {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

template <typename Operation> void PipeEnd::reapFinished(std::list<std::shared_ptr<Operation>>& operations)
{
    for (auto it = operations.begin(); it != operations.end();)
    {
        Operation& operation = **it;
        if (!operation.done)
        {
            ++it;
            continue;
        }
        // A finished worker has left the lock for good; joining cannot block on it.
        if (operation.worker.joinable())
            operation.worker.join();
        if (operation.wakeFd >= 0)
            ::close(operation.wakeFd);
        operation.wakeFd = -1;
        it = operations.erase(it);
    }
}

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
