#include "AttSocket.h"

#include "windows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace trevalk
{
namespace platform
{
namespace ble
{

namespace
{
const std::size_t kHeaderSize = 4;
// How often a connection is tried again while the peripheral's listen queue
// is full.
const int kConnectRetryMs = 20;

/// The Win32 code of a connection that the peripheral's socket refused.
DWORD connectError(int failure)
{
    // A missing socket, a socket file nobody listens on, or a refused
    // connection: the device is paired but out of range.
    return failure == EACCES || failure == EPERM ? ERROR_ACCESS_DENIED : ERROR_DEVICE_NOT_CONNECTED;
}
} // namespace

std::shared_ptr<AttSocket> AttSocket::connect(const std::string& path, DWORD timeoutMs, const Pause& pause,
                                              DWORD& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
    {
        error = ERROR_BAD_PATHNAME;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking while it connects: a peripheral that hangs stops taking
    // connections, its listen queue fills, and a blocking connect would then
    // wait for as long as the peripheral hangs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    const auto fail = [fd, &error](DWORD code)
    {
        ::close(fd);
        error = code;
        return nullptr;
    };
    const long long deadline = static_cast<long long>(GetTickCount64()) + timeoutMs;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        if (errno != EAGAIN)
            return fail(connectError(errno));
        // The listen queue is full: the peripheral takes no connection now.
        // Try again until the time-out, as a radio tries until its
        // connection attempt times out, and then take it for out of range.
        const long long left = deadline - static_cast<long long>(GetTickCount64());
        if (left <= 0)
            return fail(ERROR_SEM_TIMEOUT);
        if (!pause(static_cast<int>(std::min<long long>(left, kConnectRetryMs))))
            return fail(ERROR_OPERATION_ABORTED);
    }
    // Connected, the link blocks again: sends are bounded by the time-out
    // below, and reads wait as their callers ask.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Made here, the socket owns the descriptor, which the shared pointer
    // closes also when it cannot be made itself.
    AttSocket* socket = new (std::nothrow) AttSocket(fd);
    if (socket == nullptr)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    error = ERROR_SUCCESS;
    return std::shared_ptr<AttSocket>(socket);
}

AttSocket::AttSocket(int fd) : mFd(fd), mMtu(att::kDefaultMtu), mInputStart(0), mInputEnd(0) {}

AttSocket::~AttSocket()
{
    ::close(mFd);
}

AttSocket::SendResult AttSocket::send(const Bytes& pdu)
{
    std::uint8_t header[kHeaderSize] = {
        static_cast<std::uint8_t>(pdu.size() & 0xFF), static_cast<std::uint8_t>(pdu.size() >> 8),
        static_cast<std::uint8_t>(att::kChannel & 0xFF), static_cast<std::uint8_t>(att::kChannel >> 8)};
    iovec parts[2] = {{header, kHeaderSize}, {const_cast<std::uint8_t*>(pdu.data()), pdu.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;

    std::lock_guard<std::mutex> guard(mSendLock);
    const std::size_t total = kHeaderSize + pdu.size();
    std::size_t left = total;
    while (left > 0)
    {
        // MSG_NOSIGNAL: a peripheral that went away must not raise SIGPIPE.
        const ssize_t n = ::sendmsg(mFd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // EPIPE: the peer's end (or ours) was closed before the first byte
            // went, so nothing of this frame reached the peer.
            const bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
            return gone && left == total ? SendResult::Refused : SendResult::Failed;
        }
        left -= static_cast<std::size_t>(n);
        // A partial send: go on after the bytes that went.
        std::size_t sent = static_cast<std::size_t>(n);
        while (message.msg_iovlen > 0 && sent >= message.msg_iov[0].iov_len)
        {
            sent -= message.msg_iov[0].iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0)
        {
            message.msg_iov[0].iov_base = static_cast<std::uint8_t*>(message.msg_iov[0].iov_base) + sent;
            message.msg_iov[0].iov_len -= sent;
        }
    }
    return SendResult::Sent;
}

bool AttSocket::fill(std::size_t want, long long deadline, ReadResult& failure)
{
    const std::size_t kBlock = 4096;
    if (mInputStart == mInputEnd)
        mInputStart = mInputEnd = 0;
    if (mInput.size() - mInputStart < want)
    {
        // Move the bytes not taken to the front, then grow if that is not room enough.
        if (mInputStart > 0)
            std::memmove(mInput.data(), mInput.data() + mInputStart, mInputEnd - mInputStart);
        mInputEnd -= mInputStart;
        mInputStart = 0;
        if (mInput.size() < want)
            mInput.resize(std::max(want, kBlock));
    }
    for (;;)
    {
        // Without a deadline the receive itself waits; with one, poll waits
        // and the receive then finds the bytes.
        if (deadline >= 0)
        {
            const long long left = deadline - static_cast<long long>(GetTickCount64());
            if (left <= 0)
            {
                failure = ReadResult::TimedOut;
                return false;
            }
            pollfd p{mFd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
            {
                failure = ReadResult::Closed;
                return false;
            }
            if (ready == 0)
                continue; // the deadline check above ends the wait
        }
        const ssize_t n = ::recv(mFd, mInput.data() + mInputEnd, mInput.size() - mInputEnd,
                                 deadline >= 0 ? MSG_DONTWAIT : 0);
        if (n > 0)
        {
            mInputEnd += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        failure = ReadResult::Closed;
        return false;
    }
}

AttSocket::ReadResult AttSocket::read(Bytes& pdu, int timeoutMs)
{
    const long long deadline = timeoutMs < 0 ? -1 : static_cast<long long>(GetTickCount64()) + timeoutMs;
    for (;;)
    {
        ReadResult failure = ReadResult::Closed;
        const std::size_t buffered = mInputEnd - mInputStart;
        const std::uint8_t* header = mInput.data() + mInputStart;
        if (buffered < kHeaderSize)
        {
            if (!fill(kHeaderSize, deadline, failure))
                return failure;
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(header[0] | (header[1] << 8));
        const std::uint16_t channel = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
        if (buffered < kHeaderSize + length)
        {
            if (!fill(kHeaderSize + length, deadline, failure))
                return failure;
            continue;
        }
        const std::uint8_t* payload = header + kHeaderSize;
        mInputStart += kHeaderSize + length;
        if (channel != att::kChannel || length == 0)
            continue;
        pdu.assign(payload, payload + length);
        return ReadResult::Pdu;
    }
}

void AttSocket::shutdown()
{
    ::shutdown(mFd, SHUT_RDWR);
}

} // namespace ble
} // namespace platform
} // namespace trevalk
