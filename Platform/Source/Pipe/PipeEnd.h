// The two kinds of named-pipe handle (server instance, client end), the
// pending overlapped operations they share and their socket helpers.
#pragma once

#include "../Handle/KernelObject.h"
#include "windows.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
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
/// nothing, a connect that finds no client, a write whose bytes the peer has
/// not read yet) is pending: it runs on a thread of its own that polls the
/// end's socket and a wake-up descriptor, writes the outcome into the caller's
/// OVERLAPPED record and signals its event. The thread keeps the end alive
/// until it returns.
///
/// A call that waits on the caller's thread (a read or write without a
/// pending record, a flush) is a blocking call: it waits for its socket
/// without the lock, and a disconnect or a close of the handle on another
/// thread ends it (cancelAllLocked) and closes no socket while it is under
/// way, so that no call uses a descriptor number after its close.
///
/// Whether the peer read what was sent (deliveryLocked) is told apart from a
/// peer that closed without reading by the reset (ECONNRESET) that such a
/// peer leaves on this end's socket, and whichever call on the connection
/// meets that reset first takes it away from the socket. So every receive and
/// send on a connected socket goes through receiveLocked and sendLocked, under
/// mLock, and remembers the reset for the connection.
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

    enum class Kind
    {
        Connect,
        /// Into buffer.
        Read,
        /// From source: ends once the peer has read every byte.
        Write
    };

    struct Operation
    {
        /// The caller's record.
        LPOVERLAPPED overlapped = nullptr;
        Kind kind = Kind::Connect;
        char* buffer = nullptr;
        const char* source = nullptr;
        DWORD size = 0;
        /// The bytes of a write that the socket has taken.
        DWORD sent = 0;
        /// How long a write whose bytes are all sent waits before it looks
        /// again whether the peer has read them (there is no event for it).
        std::chrono::microseconds pause{50};
        /// An eventfd that wakes the operation's thread, or -1.
        int wakeFd = -1;
        /// Woken to take its socket again (socketOfLocked), which was replaced.
        bool repoll = false;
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
    /// With mLock held: wakes the thread of a pending operation that has not
    /// ended, which takes its socket again (socketOfLocked) before it polls.
    void repollLocked(Operation& operation);
    /// With mLock held: ends every operation and blocking call with error,
    /// shuts the connected socket down (-1: none) to wake the blocking calls
    /// that wait on it, waits (releasing the lock) until none runs, and reaps
    /// the operations. Whatever starts while it waits ends at once with
    /// error. The caller may close its sockets once it returns.
    void cancelAllLocked(std::unique_lock<std::mutex>& lock, DWORD error, int connection);
    /// With mLock held: joins the threads of the ended operations, closes their
    /// wake-up descriptors and removes them from the list.
    void reapLocked();
    /// What has become of the bytes sent on a connection.
    enum class Delivery
    {
        /// The peer has not read them all yet and keeps its end.
        Unread,
        /// The peer has read every byte (it may have closed its end since).
        Read,
        /// The peer closed or shut down its end before it read every byte.
        Dropped
    };

    /// With mLock held: one receive on the connected socket fd that does not
    /// wait. ERROR_SUCCESS with the bytes (0 only for size 0), ERROR_IO_PENDING
    /// when nothing has come, ERROR_BROKEN_PIPE when the peer's end is gone.
    DWORD receiveLocked(int fd, void* buffer, DWORD size, DWORD& bytes);
    /// With mLock held: sends what the connected socket fd takes at once of
    /// data after the first sent bytes, and counts it in sent. ERROR_SUCCESS
    /// (also when the socket took nothing), ERROR_NO_DATA when the peer has
    /// closed its end.
    DWORD sendLocked(int fd, const char* data, DWORD size, DWORD& sent);
    /// With mLock held: what has become of every byte sent on the connected
    /// socket fd. Dropped when the peer closed its end with bytes unread, from
    /// then on for the connection, whichever call met its reset first.
    Delivery deliveryLocked(int fd);
    /// Counts a blocking call while it lives; made and ended with mLock held.
    class BlockingCall
    {
    public:
        explicit BlockingCall(PipeEnd& end);
        ~BlockingCall();
        BlockingCall(const BlockingCall&) = delete;
        BlockingCall& operator=(const BlockingCall&) = delete;

    private:
        PipeEnd& mEnd;
    };

    /// With lock (mLock) held, in a blocking call: lets go of the lock until
    /// the socket fd is ready for events (POLLIN, POLLOUT; 0: only its
    /// hang-up), its peer is gone, or pause has passed (null: no bound), and
    /// takes it again. ERROR_SUCCESS, or the error that a disconnect or a
    /// close ended the call with (cancelAllLocked).
    DWORD waitInCallUnlocked(std::unique_lock<std::mutex>& lock, int fd, short events, const timespec* pause);
    /// With lock held: WriteFile without a record, or on an end without
    /// FILE_FLAG_OVERLAPPED, as a blocking call: sends every byte on the
    /// connected socket fd and completes the record, if any, inside the call.
    /// FALSE with ERROR_NO_DATA when the peer has closed its end, or with the
    /// error of a disconnect or a close that ended it. Lets go of the lock.
    BOOL writeAllLocked(std::unique_lock<std::mutex>& lock, int fd, LPCVOID buffer, DWORD size,
                        LPDWORD bytesWritten, LPOVERLAPPED overlapped);
    /// With lock held: FlushFileBuffers on the connected socket fd, as a
    /// blocking call: TRUE once the peer has read every byte sent on it, FALSE
    /// with ERROR_BROKEN_PIPE when the peer closed or shut down its end before
    /// that, or with the error of a disconnect or a close that ended it.
    /// Without a bound: a peer that never reads and keeps its end holds it.
    BOOL waitUntilPeerHasReadLocked(std::unique_lock<std::mutex>& lock, int fd);
    /// With mLock held: WriteFile with a record on an overlapped end whose
    /// connected socket is fd. Sends what the socket takes at once; the write
    /// is pending (ERROR_IO_PENDING) until the rest is sent and the peer has
    /// read every byte, as a write to a pipe without buffer is. FALSE with
    /// ERROR_NO_DATA when the peer has closed its end.
    BOOL writeOverlappedLocked(int fd, LPCVOID buffer, DWORD size, LPDWORD bytesWritten,
                               LPOVERLAPPED overlapped);

    /// With mLock held, on the operation's thread: the socket whose readiness
    /// the operation waits for (a write: the connected socket), or -1 when it
    /// ends at once with error.
    virtual int socketOfLocked(const Operation& operation, DWORD& error) = 0;
    /// With mLock held, on the operation's thread, after socketOfLocked's
    /// socket was ready: true when a connect or read ended (error and bytes are
    /// its outcome), false when it waits on. Writes do not come here.
    virtual bool proceedLocked(Operation& operation, DWORD& error, DWORD& bytes) = 0;

    /// Guards the operations, and whatever state of the kind they look at.
    std::mutex mLock;
    std::condition_variable mChanged;
    std::list<std::shared_ptr<Operation>> mOperations;
    /// Under mLock: a call on the connection met the reset of a peer that
    /// closed its end with bytes unread. An instance clears it for each client.
    bool mPeerDropped = false;
    /// Under mLock: the blocking calls under way.
    unsigned mBlockingCalls = 0;
    /// Under mLock: the cancelAllLocked calls that wait for the operations
    /// and blocking calls to end, and the error they end them with.
    unsigned mCancellingAll = 0;
    DWORD mEndError = ERROR_SUCCESS;

private:
    /// The thread of a pending operation: polls until it ends.
    void run(const std::shared_ptr<Operation>& operation);
    /// With mLock held: sends what fd takes of a write, or, once all is sent,
    /// looks whether the peer has read it. True when the write ended (error and
    /// bytes are its outcome).
    bool proceedWriteLocked(int fd, Operation& operation, DWORD& error, DWORD& bytes);
    /// With mLock held: remembers the reset (ECONNRESET) that a call on the
    /// connection met, as errno or as the socket's error; nothing for another.
    void noteResetLocked(int error);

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

} // namespace pipe
} // namespace platform
} // namespace trevalk
