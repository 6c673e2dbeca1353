#include "AttSocket.h"

#include "windows.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
} // namespace

std::shared_ptr<AttSocket> AttSocket::connect(const std::string& path, DWORD sendTimeoutMs, DWORD& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
    {
        error = ERROR_BAD_PATHNAME;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        // A missing socket, a socket file nobody listens on, or a refused
        // connection: the device is paired but out of range.
        error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_DEVICE_NOT_CONNECTED;
        ::close(fd);
        return nullptr;
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(sendTimeoutMs / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((sendTimeoutMs % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    error = ERROR_SUCCESS;
    return std::shared_ptr<AttSocket>(new AttSocket(fd));
}

AttSocket::AttSocket(int fd) : mFd(fd), mMtu(att::kDefaultMtu) {}

AttSocket::~AttSocket()
{
    ::close(mFd);
}

bool AttSocket::send(const Bytes& pdu)
{
    Bytes frame;
    frame.reserve(kHeaderSize + pdu.size());
    putLe16(frame, static_cast<std::uint16_t>(pdu.size()));
    putLe16(frame, att::kChannel);
    frame.insert(frame.end(), pdu.begin(), pdu.end());

    std::lock_guard<std::mutex> guard(mSendLock);
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        // MSG_NOSIGNAL: a peripheral that went away must not raise SIGPIPE.
        const ssize_t n = ::send(mFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool AttSocket::readExact(std::uint8_t* data, std::size_t size, long long deadline, ReadResult& failure)
{
    std::size_t got = 0;
    while (got < size)
    {
        int wait = -1;
        if (deadline >= 0)
        {
            const long long left = deadline - static_cast<long long>(GetTickCount64());
            if (left <= 0)
            {
                failure = ReadResult::TimedOut;
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd p{mFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
        {
            failure = ReadResult::Closed;
            return false;
        }
        if (ready == 0)
            continue; // the deadline check above ends the wait
        const ssize_t n = ::recv(mFd, data + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
        {
            failure = ReadResult::Closed;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

AttSocket::ReadResult AttSocket::read(Bytes& pdu, int timeoutMs)
{
    const long long deadline = timeoutMs < 0 ? -1 : static_cast<long long>(GetTickCount64()) + timeoutMs;
    for (;;)
    {
        ReadResult failure = ReadResult::Closed;
        std::uint8_t header[kHeaderSize];
        if (!readExact(header, kHeaderSize, deadline, failure))
            return failure;
        const std::size_t length = static_cast<std::size_t>(header[0] | (header[1] << 8));
        const std::uint16_t channel = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
        Bytes payload(length);
        if (length > 0 && !readExact(payload.data(), length, deadline, failure))
            return failure;
        if (channel != att::kChannel || payload.empty())
            continue;
        pdu.swap(payload);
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
