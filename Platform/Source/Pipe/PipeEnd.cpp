#include "PipeEnd.h"

#include "PipeSeam.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace trevalk
{
namespace platform
{
namespace pipe
{

namespace
{
// The most that one send hands the socket. af_unix queues a stream send in
// buffers of a little over 32 KiB (smaller only with a send buffer under
// 64 KiB; the default is 208 KiB and these sockets keep it). A send that meets
// the peer's reset after its first buffer returns the part that it queued and
// the reset is lost; a send of one buffer fails with ECONNRESET instead, which
// is remembered.
const DWORD kSendPiece = 32 * 1024;

std::atomic<PipeStep> gPipeStep{nullptr};

void pipeEvent(PipeEvent event)
{
    if (const PipeStep step = gPipeStep.load())
        step(event);
}

// Ends the poll of an operation's thread. The counter cannot overflow: an
// operation is woken once for its cancel and once for each replacement of the
// socket that it polls, and its thread takes the count before it polls again.
void wake(int wakeFd)
{
    const std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0)
    {
        // An eventfd write fails only on overflow, which cannot happen here.
    }
}
} // namespace

PipeStep setPipeStep(PipeStep step)
{
    return gPipeStep.exchange(step);
}

PipeEnd::PipeEnd(EndingOperations ending) : mEnding(ending) {}

PipeEnd::~PipeEnd()
{
    // Each operation's thread keeps the end alive, so every operation has
    // ended here; the last reference may have gone on an operation's own thread.
    for (auto& operation : mOperations)
    {
        if (operation->worker.joinable())
        {
            if (operation->worker.get_id() == std::this_thread::get_id())
                operation->worker.detach();
            else
                operation->worker.join();
        }
        if (operation->wakeFd >= 0)
            ::close(operation->wakeFd);
    }
}

BOOL PipeEnd::overlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait)
{
    std::unique_lock<std::mutex> lock(mLock);
    for (const auto& operation : mOperations)
    {
        if (operation->overlapped != overlapped || operation->done)
            continue;
        if (!wait)
        {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        const std::shared_ptr<Operation> running = operation;
        mChanged.wait(lock, [&running] { return running->done; });
        break;
    }
    reapLocked();
    lock.unlock();
    return recordOutcome(overlapped, bytes);
}

BOOL PipeEnd::cancel(LPOVERLAPPED overlapped)
{
    std::lock_guard<std::mutex> guard(mLock);
    bool found = false;
    for (const auto& operation : mOperations)
    {
        if (operation->done || (overlapped != nullptr && operation->overlapped != overlapped))
            continue;
        if (operation->cancelled && mEnding == EndingOperations::NotFound)
            continue;
        cancelLocked(*operation, ERROR_OPERATION_ABORTED);
        found = true;
    }
    if (!found)
    {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

bool PipeEnd::startLocked(const std::shared_ptr<Operation>& operation)
{
    startOverlapped(operation->overlapped);
    mOperations.push_back(operation);
    operation->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (operation->wakeFd < 0)
    {
        finishLocked(*operation, ERROR_NOT_ENOUGH_MEMORY, 0);
        return false;
    }
    try
    {
        std::shared_ptr<PipeEnd> self = shared_from_this();
        operation->worker = std::thread([self, operation] { self->run(operation); });
    }
    catch (...)
    {
        finishLocked(*operation, ERROR_NOT_ENOUGH_MEMORY, 0);
        return false;
    }
    // Started while a disconnect or a close waits for what runs: it ends as
    // the operations that it found.
    if (mCancellingAll > 0)
        cancelLocked(*operation, mEndError);
    return true;
}

void PipeEnd::run(const std::shared_ptr<Operation>& operation)
{
    for (;;)
    {
        pollfd fds[2] = {};
        // A write whose bytes are all sent has nothing to wait for on its
        // socket but a hang-up: it looks again after a pause.
        bool paused = false;
        timespec pause{};
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (operation->cancelled)
                return finishLocked(*operation, operation->cancelError, operation->sent);
            DWORD error = ERROR_SUCCESS;
            const int fd = socketOfLocked(*operation, error);
            if (fd < 0)
                return finishLocked(*operation, error, operation->sent);
            short events = POLLIN;
            if (operation->kind == Kind::Write)
            {
                events = operation->sent < operation->size ? POLLOUT : 0;
                paused = events == 0;
            }
            if (paused)
            {
                pause.tv_nsec = static_cast<long>(operation->pause.count()) * 1000;
                if (operation->pause < std::chrono::milliseconds(2))
                    operation->pause *= 2;
            }
            fds[0] = {fd, events, 0};
        }
        fds[1] = {operation->wakeFd, POLLIN, 0};
        pipeEvent(PipeEvent::OperationPolls);
        const int polled = ::ppoll(fds, 2, paused ? &pause : nullptr, nullptr);
        const int pollError = errno;

        std::lock_guard<std::mutex> guard(mLock);
        if (operation->cancelled)
            return finishLocked(*operation, operation->cancelError, operation->sent);
        if (operation->repoll)
        {
            // The socket it polled was replaced, and its number may name
            // another file by now: it takes the socket again.
            operation->repoll = false;
            std::uint64_t count = 0;
            if (::read(operation->wakeFd, &count, sizeof count) < 0)
            {
                // Nothing to take: the next poll finds the descriptor quiet.
            }
            continue;
        }
        if (polled < 0)
        {
            if (pollError == EINTR)
                continue;
            return finishLocked(*operation, ERROR_INVALID_HANDLE, operation->sent);
        }
        DWORD error = ERROR_SUCCESS;
        DWORD bytes = 0;
        if (operation->kind != Kind::Write)
        {
            if (proceedLocked(*operation, error, bytes))
                return finishLocked(*operation, error, bytes);
            continue;
        }
        const int fd = socketOfLocked(*operation, error);
        if (fd < 0)
            return finishLocked(*operation, error, operation->sent);
        if (proceedWriteLocked(fd, *operation, error, bytes))
            return finishLocked(*operation, error, bytes);
    }
}

bool PipeEnd::proceedWriteLocked(int fd, Operation& operation, DWORD& error, DWORD& bytes)
{
    error = sendLocked(fd, operation.source, operation.size, operation.sent);
    bytes = operation.sent;
    if (error != ERROR_SUCCESS)
        return true;
    if (operation.sent < operation.size)
        return false;
    switch (deliveryLocked(fd))
    {
    case Delivery::Unread:
        return false;
    case Delivery::Read:
        return true;
    case Delivery::Dropped:
        break;
    }
    error = ERROR_NO_DATA;
    return true;
}

DWORD PipeEnd::sendLocked(int fd, const char* data, DWORD size, DWORD& sent)
{
    while (sent < size)
    {
        const ssize_t n =
            ::send(fd, data + sent, std::min(size - sent, kSendPiece), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<DWORD>(n);
            continue;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return ERROR_SUCCESS;
        if (errno == EINTR)
            continue;
        noteResetLocked(errno);
        return ERROR_NO_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD PipeEnd::receiveLocked(int fd, void* buffer, DWORD size, DWORD& bytes)
{
    bytes = 0;
    if (size == 0)
        return ERROR_SUCCESS;
    ssize_t n = 0;
    do
        n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0)
    {
        bytes = static_cast<DWORD>(n);
        return ERROR_SUCCESS;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return ERROR_IO_PENDING;
    // Every failure of a connected stream socket (reset, shut down) means
    // that the other end is gone.
    if (n < 0)
        noteResetLocked(errno);
    return ERROR_BROKEN_PIPE;
}

PipeEnd::Delivery PipeEnd::deliveryLocked(int fd)
{
    // On a Unix-domain stream socket SIOCOUTQ counts what the peer has not
    // read yet. A peer that closes with bytes unread sets this socket's error
    // to ECONNRESET and then drops them, which makes the count fall to 0 as
    // reading them would: so the count is looked at before the error. The
    // hang-up is looked at before the count: a peer that reads the last
    // bytes and closes between the two looks then leaves no hang-up in the
    // first and nothing unread in the second, and is not taken for one that
    // closed with bytes unread.
    pollfd hangUp{fd, 0, 0};
    const bool hungUp = ::poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLHUP | POLLERR)) != 0;
    pipeEvent(PipeEvent::DeliveryLooks);
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0)
        // Shut down for good (or closing) with bytes unread.
        return hungUp ? Delivery::Dropped : Delivery::Unread;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0)
        noteResetLocked(error);
    return mPeerDropped ? Delivery::Dropped : Delivery::Read;
}

void PipeEnd::noteResetLocked(int error)
{
    // Without it a read that met the reset first would leave a write or a
    // flush to take the dropped bytes for read.
    if (error == ECONNRESET)
        mPeerDropped = true;
}

BOOL PipeEnd::writeOverlappedLocked(int fd, LPCVOID buffer, DWORD size, LPDWORD bytesWritten,
                                    LPOVERLAPPED overlapped)
{
    reapLocked();
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    auto write = std::make_shared<Operation>();
    write->overlapped = overlapped;
    write->kind = Kind::Write;
    write->source = static_cast<const char*>(buffer);
    write->size = size;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    // What the socket takes at once; a write of nothing ends at once too.
    if (size == 0 || proceedWriteLocked(fd, *write, error, bytes))
    {
        startOverlapped(overlapped);
        completeOverlapped(overlapped, error, bytes);
        if (error != ERROR_SUCCESS)
        {
            SetLastError(error);
            return FALSE;
        }
        if (bytesWritten != nullptr)
            *bytesWritten = bytes;
        return TRUE;
    }
    if (!startLocked(write))
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void PipeEnd::finishLocked(Operation& operation, DWORD error, DWORD bytes)
{
    completeOverlapped(operation.overlapped, error, bytes);
    operation.done = true;
    mChanged.notify_all();
}

void PipeEnd::cancelLocked(Operation& operation, DWORD error)
{
    if (operation.done || operation.cancelled)
        return;
    operation.cancelled = true;
    operation.cancelError = error;
    wake(operation.wakeFd);
}

void PipeEnd::repollLocked(Operation& operation)
{
    if (operation.done || operation.cancelled)
        return;
    operation.repoll = true;
    wake(operation.wakeFd);
}

void PipeEnd::cancelAllLocked(std::unique_lock<std::mutex>& lock, DWORD error, int connection)
{
    // The wait below lets go of the lock: an operation that starts meanwhile
    // ends at once (startLocked), and so does a blocking call that would
    // wait (waitInCallUnlocked), so that nothing keeps this waiting for data.
    ++mCancellingAll;
    mEndError = error;
    for (const auto& operation : mOperations)
        cancelLocked(*operation, error);
    // A blocking call waits on the connected socket, which stays open until
    // the call has left: shut down, it wakes.
    if (connection >= 0)
        ::shutdown(connection, SHUT_RDWR);
    mChanged.wait(lock,
                  [this]
                  {
                      if (mBlockingCalls > 0)
                          return false;
                      for (const auto& operation : mOperations)
                          if (!operation->done)
                              return false;
                      return true;
                  });
    --mCancellingAll;
    reapLocked();
}

void PipeEnd::reapLocked()
{
    for (auto it = mOperations.begin(); it != mOperations.end();)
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
        it = mOperations.erase(it);
    }
}

BOOL recordOutcome(LPOVERLAPPED overlapped, LPDWORD bytes)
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

PipeEnd::BlockingCall::BlockingCall(PipeEnd& end) : mEnd(end)
{
    ++mEnd.mBlockingCalls;
}

PipeEnd::BlockingCall::~BlockingCall()
{
    if (--mEnd.mBlockingCalls == 0)
        mEnd.mChanged.notify_all();
}

DWORD PipeEnd::waitInCallUnlocked(std::unique_lock<std::mutex>& lock, int fd, short events,
                                  const timespec* pause)
{
    if (mCancellingAll > 0)
        return mEndError;
    lock.unlock();
    pollfd socket{fd, events, 0};
    ::ppoll(&socket, 1, pause, nullptr);
    lock.lock();
    return mCancellingAll > 0 ? mEndError : ERROR_SUCCESS;
}

BOOL PipeEnd::writeAllLocked(std::unique_lock<std::mutex>& lock, int fd, LPCVOID buffer, DWORD size,
                             LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
        startOverlapped(overlapped);
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    DWORD sent = 0;
    DWORD error = ERROR_SUCCESS;
    {
        // Sends under the lock, waits for room without it: a peer that
        // reads slowly does not hold up the end's other calls.
        const BlockingCall call(*this);
        while ((error = sendLocked(fd, static_cast<const char*>(buffer), size, sent)) == ERROR_SUCCESS &&
               sent < size)
        {
            error = waitInCallUnlocked(lock, fd, POLLOUT, nullptr);
            if (error != ERROR_SUCCESS)
                break;
        }
    }
    lock.unlock();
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

BOOL PipeEnd::waitUntilPeerHasReadLocked(std::unique_lock<std::mutex>& lock, int fd)
{
    const BlockingCall call(*this);
    // There is no event for the peer's read: the flush looks again after a
    // pause, and at once when the peer hangs up.
    auto pause = std::chrono::microseconds(50);
    for (;;)
    {
        switch (deliveryLocked(fd))
        {
        case Delivery::Read:
            return TRUE;
        case Delivery::Dropped:
            // TRUE here would report bytes that nobody read as delivered.
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        case Delivery::Unread:
            break;
        }
        const timespec wait{0, static_cast<long>(pause.count()) * 1000};
        const DWORD ended = waitInCallUnlocked(lock, fd, 0, &wait);
        if (ended != ERROR_SUCCESS)
        {
            SetLastError(ended);
            return FALSE;
        }
        if (pause < std::chrono::milliseconds(2))
            pause *= 2;
    }
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
