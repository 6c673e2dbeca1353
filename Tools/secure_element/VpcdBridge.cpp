/*
 * Bridge side of the vpcd link: a loopback listening socket that accepts a single emulator
 * connection and frames each message with a two-byte big-endian length, reading replies the same
 * way. Each public call holds mMutex for its whole exchange, so one thread's command and answer
 * never interleave with another's; the private helpers run under that lock. Any send or receive
 * failure, including no data within mAnswerTimeout, goes through dropCard. dropCard closes the
 * connection and clears the powered state, so later calls return empty until waitForCard accepts a
 * new connection.
 */
#include "VpcdBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace trevalk
{
namespace Simulator
{

namespace
{
constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;

// Retries poll when a signal interrupts it. A positive result also covers a hangup or error, which
// the following recv then reports.
bool waitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}
} // namespace

VpcdBridge::VpcdBridge(std::uint16_t port)
{
    // SOCK_CLOEXEC keeps this socket out of the processes this program starts with exec, such as
    // vicc.
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0)
        throw std::runtime_error("vpcd bridge: no socket");
    const int yes = 1;
    ::setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(mListenFd, 1) != 0)
    {
        ::close(mListenFd);
        throw std::runtime_error("vpcd bridge: cannot listen on port " + std::to_string(port));
    }
    // With port 0 the kernel picks the port, so it is read back here; port() then reports the real
    // number, not 0.
    socklen_t length = sizeof address;
    ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
}

VpcdBridge::~VpcdBridge()
{
    dropCard();
    if (mListenFd >= 0)
        ::close(mListenFd);
}

std::uint16_t VpcdBridge::port() const
{
    return mPort;
}

// Holds the mutex while it waits, so other calls on the bridge wait up to timeout as well.
bool VpcdBridge::waitForCard(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCardFd >= 0)
        return true;
    if (!waitReadable(mListenFd, timeout))
        return false;
    mCardFd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (mCardFd < 0)
        return false;
    const int yes = 1;
    ::setsockopt(mCardFd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return true;
}

bool VpcdBridge::isConnected() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCardFd >= 0;
}

void VpcdBridge::setAnswerTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswerTimeout = timeout;
}

// Sends reset when already powered and power on otherwise, then the ATR request. Only that request
// is answered, so one receive follows. mPowered is set only once the ATR has arrived; an empty
// result means no connection or a dropped link.
Bytes VpcdBridge::powerOn()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCardFd < 0)
        return {};
    if (!sendMessage({mPowered ? kReset : kPowerOn}) || !sendMessage({kGetAtr}))
        return {};
    Bytes atr;
    if (!receiveMessage(atr))
        return {};
    mPowered = true;
    return atr;
}

// No reply is read. The powered flag is cleared even with no connection, and a failed send drops
// the connection.
void VpcdBridge::powerOff()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCardFd >= 0)
        sendMessage({kPowerOff});
    mPowered = false;
}

bool VpcdBridge::isPowered() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPowered;
}

Bytes VpcdBridge::transmit(const Bytes& command)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCardFd < 0)
        return {};
    // Without power the answer is only a status word; without a connection it is empty.
    if (!mPowered)
        return withStatus({}, sw::kConditionsNotSatisfied);
    // One-byte messages are control codes on this link; no APDU is that short.
    if (command.size() < 4 || command.size() > 0xFFFF)
        return withStatus({}, sw::kWrongLength);
    Bytes response;
    if (!sendMessage(command) || !receiveMessage(response))
        return {};
    return response;
}

bool VpcdBridge::sendMessage(const Bytes& message)
{
    Bytes frame;
    frame.reserve(message.size() + 2);
    // High byte first, so a 261-byte message gets the header 0x01 0x05.
    frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
    frame.insert(frame.end(), message.begin(), message.end());
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. The loop
        // resends what a partial send left over, and a zero return counts as failure.
        const ssize_t n = ::send(mCardFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            dropCard();
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool VpcdBridge::receiveMessage(Bytes& message)
{
    std::uint8_t header[2];
    if (!readExactly(header, 2))
        return false;
    // A zero length gives an empty message, and readExactly returns true at once.
    message.resize((header[0] << 8) | header[1]);
    return readExactly(message.data(), message.size());
}

// Each wait gets the full mAnswerTimeout, so a reply arriving in small pieces can take longer than
// that in total. A timeout, an error or an orderly close (recv returning 0) all drop the
// connection.
bool VpcdBridge::readExactly(std::uint8_t* data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size)
    {
        if (!waitReadable(mCardFd, mAnswerTimeout))
        {
            dropCard();
            return false;
        }
        const ssize_t n = ::recv(mCardFd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            dropCard();
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes only an open descriptor, so calling it again, as the destructor may, does nothing more.
void VpcdBridge::dropCard()
{
    if (mCardFd >= 0)
        ::close(mCardFd);
    mCardFd = -1;
    mPowered = false;
}

} // namespace Simulator
} // namespace trevalk
