// The two kinds of named-pipe handle (server instance, client end), the
// pending overlapped operations they share and their socket helpers.
#pragma once

#include "../Handle/KernelObject.h"
#include "windows.h"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace trevalk
{
namespace platform
{
namespace pipe
{

/// One end of a pipe connection; ReadFile, WriteFile, FlushFileBuffers,
/// GetOverlappedResult and CancelIoEx reach it through its handle. Each call
/// sets the last error as documented in fileapi.h and ioapiset.h.
///
/// An overlapped operation that cannot end inside its call (a read that finds
/// nothing, a connect that finds no client) is pending: it runs on a thread of
/// its own that polls the end's socket and a wake-up descriptor, writes the
/// outcome into the caller's OVERLAPPED record and signals its event. The
/// thread keeps the end alive until it returns.
class PipeEnd : public KernelObject, public std::enable_shared_from_this<PipeEnd>
{
public:
    ~PipeEnd() override;

    virtual BOOL read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) = 0;
    virtual BOOL write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) = 0;
    virtual BOOL flush() = 0;
    /// GetOverlappedResult: waits for the pending operation of overlapped that
    /// still runs (without wait: ERROR_IO_INCOMPLETE), then gives the record's
    /// outcome (ERROR_IO_INCOMPLETE while the record is marked as running).
    BOOL overlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
    /// CancelIoEx: ends each pending operation of overlapped (of every record
    /// for null) that has not ended with ERROR_OPERATION_ABORTED; a cancelled
    /// read takes no byte. ERROR_NOT_FOUND when there is none.
    BOOL cancel(LPOVERLAPPED overlapped);

protected:
    /// What CancelIoEx makes of an operation that is being ended already (its
    /// thread was woken and has not finished it yet).
    enum class EndingOperations
    {
        /// It is not found again.
        NotFound,
        /// It is found again and keeps the result it is being ended with.
        Found
    };

    struct Operation
    {
        /// The caller's record.
        LPOVERLAPPED overlapped = nullptr;
        /// A read into buffer; otherwise a connect.
        bool isRead = false;
        char* buffer = nullptr;
        DWORD size = 0;
        /// An eventfd that wakes the operation's thread, or -1.
        int wakeFd = -1;
        bool cancelled = false;
        /// The result that a cancelled operation ends with.
        DWORD cancelError = ERROR_OPERATION_ABORTED;
        /// Set by the operation's thread under the lock, which then notifies mChanged.
        bool done = false;
        std::thread worker;
    };

    explicit PipeEnd(EndingOperations ending);

    /// With mLock held: marks the record as running, enters the operation and
    /// starts its thread. False when it could not start; the operation then
    /// ended with ERROR_NOT_ENOUGH_MEMORY in its record.
    bool startLocked(const std::shared_ptr<Operation>& operation);
    /// With mLock held: writes the outcome into the operation's record and
    /// marks it as ended.
    void finishLocked(Operation& operation, DWORD error, DWORD bytes);
    /// With mLock held: wakes the operation's thread, which ends it with error;
    /// nothing for an operation that has ended or is being ended.
    void cancelLocked(Operation& operation, DWORD error);
    /// With mLock held: cancels every operation with error, waits (releasing
    /// the lock) until none runs, and reaps them.
    void cancelAllLocked(std::unique_lock<std::mutex>& lock, DWORD error);
    /// With mLock held: joins the threads of the ended operations, closes their
    /// wake-up descriptors and removes them from the list.
    void reapLocked();
    /// With mLock held, on the operation's thread, after the socket was ready:
    /// one try of a pending read on fd. True when the read ended (error and
    /// bytes are its outcome), false when it waits on.
    static bool receiveLocked(int fd, Operation& operation, DWORD& error, DWORD& bytes);

    /// With mLock held, on the operation's thread: the socket whose readiness
    /// the operation waits for, or -1 when it ends at once with error.
    virtual int socketOfLocked(const Operation& operation, DWORD& error) = 0;
    /// With mLock held, on the operation's thread, after socketOfLocked's
    /// socket was ready: true when the operation ended (error and bytes are its
    /// outcome), false when it waits on.
    virtual bool proceedLocked(Operation& operation, DWORD& error, DWORD& bytes) = 0;

    /// Guards the operations, and whatever state of the kind they look at.
    std::mutex mLock;
    std::condition_variable mChanged;
    std::list<std::shared_ptr<Operation>> mOperations;

private:
    /// The thread of a pending operation: polls until it ends.
    void run(const std::shared_ptr<Operation>& operation);

    const EndingOperations mEnding;
};

/// The outcome that a finished record holds (bytes, then the error code as
/// the last error); ERROR_IO_INCOMPLETE while it is marked as running.
BOOL recordOutcome(LPOVERLAPPED overlapped, LPDWORD bytes);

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
