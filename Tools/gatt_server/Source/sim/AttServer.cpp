/*
 * Runs a simulated BLE peripheral's ATT server over a Unix stream socket in the peripheral's bus
 * folder. enterRange binds the socket and starts acceptLoop, which spawns one serve thread per
 * accepted connection; serve reads framed PDUs, and handle routes each one to a table query,
 * serveRead or serveWrite, whose replies go back through send. mLock guards the database, the
 * connection list and each connection's MTU and configurations, mRangeLock orders the range calls,
 * and each Connection's sendLock keeps frames from interleaving. Ended threads are parked in
 * mRetired and joined by a later call on another thread: acceptLoop, enterRange, leaveRange or the
 * destructor.
 */
#include "sim/AttServer.h"

#include "sim/BusDirectory.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace trevalk
{
namespace Simulator
{

namespace
{
namespace op
{
// ATT opcodes: the request opcodes here are the ones handle dispatches, and the others appear only
// in PDUs this server builds.
const std::uint8_t kErrorResponse = 0x01;
const std::uint8_t kExchangeMtuRequest = 0x02;
const std::uint8_t kExchangeMtuResponse = 0x03;
const std::uint8_t kFindInformationRequest = 0x04;
const std::uint8_t kFindInformationResponse = 0x05;
const std::uint8_t kReadByTypeRequest = 0x08;
const std::uint8_t kReadByTypeResponse = 0x09;
const std::uint8_t kReadRequest = 0x0A;
const std::uint8_t kReadResponse = 0x0B;
const std::uint8_t kReadByGroupTypeRequest = 0x10;
const std::uint8_t kReadByGroupTypeResponse = 0x11;
const std::uint8_t kWriteRequest = 0x12;
const std::uint8_t kWriteResponse = 0x13;
const std::uint8_t kHandleValueNotification = 0x1B;
} // namespace op

namespace error
{
// Error codes placed in the last byte of each Error Response built by errorResponse.
const std::uint8_t kInvalidHandle = 0x01;
const std::uint8_t kReadNotPermitted = 0x02;
const std::uint8_t kWriteNotPermitted = 0x03;
const std::uint8_t kInvalidPdu = 0x04;
const std::uint8_t kRequestNotSupported = 0x06;
const std::uint8_t kAttributeNotFound = 0x0A;
const std::uint8_t kInvalidAttributeValueLength = 0x0D;
const std::uint8_t kUnsupportedGroupType = 0x10;
} // namespace error

// Every connection starts at this MTU, and exchangeMtu never sets one below it.
const std::uint16_t kDefaultMtu = 23;
// Every frame send writes carries this channel value, and serve skips inbound frames that carry
// any other.
const std::uint16_t kChannel = 0x0004;

// Reads two bytes little-endian with no bounds check, so callers check the PDU size first; the
// bytes 0x34 0x12 give 0x1234.
std::uint16_t le16(const Bytes& in, std::size_t pos)
{
    return static_cast<std::uint16_t>(in[pos] | (in[pos + 1] << 8));
}

// Appends the low byte, then the high byte, the inverse of le16: 0x1234 becomes 0x34 0x12.
void putLe16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Builds the 5-byte Error Response: opcode, the rejected request's opcode, the handle it concerns
// (0 when none) and the error code.
Bytes errorResponse(std::uint8_t request, std::uint16_t handle, std::uint8_t code)
{
    Bytes pdu{op::kErrorResponse, request};
    putLe16(pdu, handle);
    pdu.push_back(code);
    return pdu;
}

// Loops until size bytes arrive, retrying on EINTR; returns false on end of stream or any other
// error, which serve treats as the connection ending, including after leaveRangeLocked shuts the
// socket down.
bool readExact(int fd, std::uint8_t* data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size)
    {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

/// Checks a request's range: a zero start or a start past the end is refused.
bool validRange(std::uint16_t start, std::uint16_t end)
{
    return start != 0 && start <= end;
}
} // namespace

// Per-link state shared between mConnections, the thread serving it and notify's target list; the
// descriptor stays open, and its number is not reused, until the last shared_ptr is released.
struct AttServer::Connection
{
    explicit Connection(ConnectionId connectionId, int socket) : id(connectionId), fd(socket) {}
    ~Connection() { ::close(fd); }

    const ConnectionId id;
    const int fd;
    // Assigned by acceptLoop under mLock once the Connection is listed; serve moves it into
    // mRetired when the connection ends.
    std::thread thread;
    // Held for the whole write of one frame, so a notification from another thread and a response
    // cannot interleave on the socket.
    std::mutex sendLock;
    // Guarded by the server's lock.
    std::uint16_t mtu = kDefaultMtu;
    // Configuration values this central wrote, keyed by configuration descriptor handle; a missing
    // entry reads as 0, and bit 0 is taken as notifications on.
    std::map<std::uint16_t, std::uint16_t> configurations;
};

AttServer::Listener::~Listener() {}

AttServer::AttServer(GattDatabase database, std::string busDirectory, const std::string& address,
                     std::string name)
    : mBusDirectory(std::move(busDirectory)), mAddress(normaliseAddress(address)),
      mFolder(mBusDirectory + "/" + mAddress), mDatabase(std::move(database)), mName(std::move(name))
{
}

// Leaving range shuts every connection and waits for it to end; any threads still parked in
// mRetired are then joined here.
AttServer::~AttServer()
{
    leaveRange();
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> guard(mLock);
        retired.swap(mRetired);
    }
    joinAll(retired);
}

void AttServer::setListener(Listener* listener)
{
    std::lock_guard<std::mutex> guard(mLock);
    mListener = listener;
}

// Joins every thread except the calling one, which cannot join itself; that one is moved back into
// mRetired under mLock, so callers must not hold mLock here. Empty or already joined threads are
// skipped as not joinable.
void AttServer::joinAll(std::vector<std::thread>& threads)
{
    const std::thread::id self = std::this_thread::get_id();
    for (auto& t : threads)
    {
        if (t.get_id() == self)
        {
            // A connection thread that ends the range keeps running for a
            // moment; whoever comes next joins it.
            std::lock_guard<std::mutex> guard(mLock);
            mRetired.push_back(std::move(t));
            continue;
        }
        if (t.joinable())
            t.join();
    }
    threads.clear();
}

// mRangeLock keeps a concurrent leaveRange or removeFromBus from interleaving with the setup
// below, and a second call while in range returns at once. Threads retired during an earlier stay
// are joined before new ones start.
void AttServer::enterRange()
{
    std::lock_guard<std::mutex> range(mRangeLock);
    std::vector<std::thread> retired;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mInRange)
            return;
        retired.swap(mRetired);
        name = mName;
    }
    joinAll(retired);

    // The folder and name file are written before the socket file is created.
    makeDirectories(mFolder);
    writeFileAtomically(mFolder + "/name", name);

    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminator, so a path of exactly sizeof sun_path bytes
    // is refused as well.
    if (path.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // A socket file left behind by a peripheral that ended is replaced; one that
    // still answers belongs to a peripheral in range and is not taken over.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0)
    {
        const bool taken = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (taken)
            throw std::system_error(EADDRINUSE, std::generic_category(), "another peripheral serves " + path);
    }
    ::unlink(path.c_str());

    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    // The backlog of 16 only limits connects still waiting for accept; accepted connections have
    // no cap.
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 16) != 0)
    {
        const int err = errno;
        ::close(listenFd);
        throw std::system_error(err, std::generic_category(), "cannot listen on " + path);
    }
    // The wake pipe lets leaveRangeLocked interrupt the accepting thread's poll: the read end goes
    // to that thread, the write end to mWakeFd.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
    {
        const int err = errno;
        ::close(listenFd);
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), "pipe");
    }

    // State is published only after every step that can throw has succeeded, so a failure leaves
    // mInRange false and no thread running.
    std::lock_guard<std::mutex> guard(mLock);
    mInRange = true;
    mListenFd = listenFd;
    mWakeFd = wake[1];
    // listenFd and the read end are captured by value because leaveRangeLocked resets the members
    // to -1 while the thread still uses the descriptors.
    mAcceptThread = std::thread([this, listenFd, readEnd = wake[0]] { acceptLoop(listenFd, readEnd); });
}

// Caller holds mLock. Tears down the listening side once, then shuts every connection down in both
// directions so each serve thread's blocked recv returns and the thread exits. Nothing is joined
// here, so a connection thread can call it.
void AttServer::leaveRangeLocked()
{
    if (mInRange)
    {
        mInRange = false;
        ::unlink(socketPath().c_str());
        // One byte on the wake pipe makes acceptLoop's poll report the read end and the loop
        // break; closing the write end just after also wakes it with a hangup.
        const char byte = 0;
        (void)!::write(mWakeFd, &byte, 1);
        ::close(mWakeFd);
        mWakeFd = -1;
        mListenFd = -1; // the accepting thread closes it
        // The accepting thread is parked for a later join rather than joined under mLock, which
        // that thread takes after each accept.
        mRetired.push_back(std::move(mAcceptThread));
    }
    for (const auto& connection : mConnections)
        ::shutdown(connection->fd, SHUT_RDWR);
}

// Blocks until mConnections is empty, or holds only the caller's own connection when called from a
// serve thread; each serve thread removes itself and notifies mConnectionsChanged on its way out.
void AttServer::leaveRange()
{
    std::lock_guard<std::mutex> range(mRangeLock);
    std::vector<std::thread> retired;
    {
        std::unique_lock<std::mutex> lock(mLock);
        leaveRangeLocked();
        // Wait for the connections to notice; a connection thread that calls
        // this waits only for the others.
        const std::thread::id self = std::this_thread::get_id();
        mConnectionsChanged.wait(lock,
                                 [&]
                                 {
                                     return std::all_of(mConnections.begin(), mConnections.end(),
                                                        [&](const std::shared_ptr<Connection>& c)
                                                        { return c->thread.get_id() == self; });
                                 });
        // The threads parked by the ending connections and the accepting thread are taken out and
        // joined only after mLock is released.
        retired.swap(mRetired);
    }
    joinAll(retired);
}

bool AttServer::inRange() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mInRange;
}

// leaveRange takes mRangeLock itself, so it runs before the lock is taken here; holding mRangeLock
// then keeps enterRange from recreating files while they are deleted. rmdir fails without effect
// if the folder still holds other files.
void AttServer::removeFromBus()
{
    leaveRange();
    std::lock_guard<std::mutex> range(mRangeLock);
    for (const char* file : {"/att.sock", "/name", "/name.tmp"})
        ::unlink((mFolder + file).c_str());
    ::rmdir(mFolder.c_str());
}

// The stored name changes even when no folder exists yet, so the next enterRange writes it; the
// file is rewritten only if the folder is present.
void AttServer::setName(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mName = name;
    }
    std::lock_guard<std::mutex> range(mRangeLock);
    if (::access(mFolder.c_str(), F_OK) == 0)
        writeFileAtomically(mFolder + "/name", name);
}

// Taken under mLock because the connection threads read mDatabase under the same lock.
bool AttServer::setValue(std::uint16_t handle, Bytes value)
{
    std::lock_guard<std::mutex> guard(mLock);
    return mDatabase.setValue(handle, std::move(value));
}

void AttServer::dropAfterMtuExchange(unsigned count)
{
    std::lock_guard<std::mutex> guard(mLock);
    mDropsAfterMtuExchange = count;
}

// Uses up one remaining drop; handle calls it only after a successful Exchange MTU Response, so
// errors and other requests use none.
bool AttServer::dropsAfterMtuExchange()
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mDropsAfterMtuExchange == 0)
        return false;
    --mDropsAfterMtuExchange;
    return true;
}

std::size_t AttServer::connectionCount() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mConnections.size();
}

// Counts connections whose stored value for the characteristic's configuration descriptor has bit
// 0 set; a value handle that maps to descriptor 0 counts none.
std::size_t AttServer::subscriberCount(std::uint16_t valueHandle) const
{
    std::lock_guard<std::mutex> guard(mLock);
    const std::uint16_t configuration = mDatabase.clientConfigurationOf(valueHandle);
    std::size_t count = 0;
    for (const auto& c : mConnections)
    {
        auto it = c->configurations.find(configuration);
        if (configuration != 0 && it != c->configurations.end() && (it->second & 1) != 0)
            ++count;
    }
    return count;
}

// The PDU is built once as opcode, handle, value: a 20-byte value gives a 23-byte PDU that fits
// the default MTU, while 21 bytes does not. Targets are chosen under mLock, and the sends happen
// after it is released so a slow socket holds up no other thread; a failed send is simply not
// counted.
std::size_t AttServer::notify(std::uint16_t valueHandle, const Bytes& value)
{
    Bytes pdu{op::kHandleValueNotification};
    putLe16(pdu, valueHandle);
    pdu.insert(pdu.end(), value.begin(), value.end());

    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const std::uint16_t configuration = mDatabase.clientConfigurationOf(valueHandle);
        if (configuration == 0)
            return 0;
        for (const auto& c : mConnections)
        {
            auto it = c->configurations.find(configuration);
            if (it != c->configurations.end() && (it->second & 1) != 0 && pdu.size() <= c->mtu)
                targets.push_back(c);
        }
    }
    std::size_t sent = 0;
    for (const auto& c : targets)
        if (send(*c, pdu))
            ++sent;
    return sent;
}

// Frames the PDU with a 4-byte header, length then channel, both little-endian, so a 5-byte PDU
// becomes a 9-byte frame. Partial writes are resumed, and a failure returns false without closing
// the link.
bool AttServer::send(Connection& connection, const Bytes& pdu)
{
    Bytes frame;
    frame.reserve(pdu.size() + 4);
    putLe16(frame, static_cast<std::uint16_t>(pdu.size()));
    putLe16(frame, kChannel);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    std::lock_guard<std::mutex> guard(connection.sendLock);
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        // MSG_NOSIGNAL: a central that went away must not raise SIGPIPE.
        const ssize_t n = ::send(connection.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits on the listening socket and the wake pipe; any event on the pipe, or a poll error other
// than EINTR, ends the loop, which then closes both descriptors it owns.
void AttServer::acceptLoop(int listenFd, int wakeFd)
{
    for (;;)
    {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // A failed accept is retried at the next poll rather than ending the loop.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::vector<std::thread> finished;
        {
            std::lock_guard<std::mutex> guard(mLock);
            // The range may have been left between poll and here, so the accepted socket is closed
            // and the loop stops.
            if (!mInRange)
            {
                ::close(fd);
                break;
            }
            auto connection = std::make_shared<Connection>(mNextConnection++, fd);
            mConnections.push_back(connection);
            // The thread starts while mLock is held, so serve's first lock waits until the
            // Connection is listed and its thread member assigned.
            connection->thread = std::thread([this, connection] { serve(connection); });
            // Connections that ended since the last one: their threads are
            // done or about to be, so joining them here keeps them from piling up.
            finished.swap(mRetired);
        }
        joinAll(finished);
    }
    ::close(listenFd);
    ::close(wakeFd);
}

// Reads frames until the socket ends: a 4-byte header gives length and channel, then exactly that
// many bytes follow. On exit the connection leaves mConnections, its own thread goes to mRetired
// for another thread to join, and waiters in leaveRange are woken. The listener is read once, so a
// later setListener does not reach this connection.
void AttServer::serve(const std::shared_ptr<Connection>& connection)
{
    Listener* listener = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLock);
        listener = mListener;
    }
    // A connection counts once the host speaks on it: enumeration probes the
    // socket by connecting and closing at once, and is no host.
    bool announced = false;
    for (;;)
    {
        std::uint8_t header[4];
        if (!readExact(connection->fd, header, sizeof header))
            break;
        // A frame on another channel is still read in full before it is skipped, which keeps the
        // stream aligned on frame boundaries.
        Bytes pdu(static_cast<std::size_t>(header[0] | (header[1] << 8)));
        if (!pdu.empty() && !readExact(connection->fd, pdu.data(), pdu.size()))
            break;
        if ((header[2] | (header[3] << 8)) != kChannel || pdu.empty())
            continue;
        if (!announced && listener != nullptr)
            listener->onConnected(connection->id);
        announced = true;
        // handle returns false after a dropped MTU exchange or a LeaveRange write verdict, and the
        // loop ends.
        if (!handle(connection, pdu))
            break;
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), connection),
                           mConnections.end());
        mRetired.push_back(std::move(connection->thread));
        mConnectionsChanged.notify_all();
    }
    // onDisconnected is paired only with a reported onConnected and runs after mLock is released.
    if (announced && listener != nullptr)
        listener->onDisconnected(connection->id);
}

// pdu is never empty here, since serve skips empty frames before calling.
bool AttServer::handle(const std::shared_ptr<Connection>& connection, const Bytes& pdu)
{
    // The requests that the attribute table answers alone, with one response each.
    static const struct
    {
        std::uint8_t opcode;
        Bytes (AttServer::*answer)(Connection&, const Bytes&);
    } kQueries[] = {
        {op::kExchangeMtuRequest, &AttServer::exchangeMtu},
        {op::kReadByGroupTypeRequest, &AttServer::readByGroupType},
        {op::kReadByTypeRequest, &AttServer::readByType},
        {op::kFindInformationRequest, &AttServer::findInformation},
    };
    const std::uint8_t opcode = pdu[0];
    for (const auto& query : kQueries)
    {
        if (query.opcode != opcode)
            continue;
        // Query answers are always sent, error responses included.
        const Bytes answer = (this->*query.answer)(*connection, pdu);
        send(*connection, answer);
        // Only a successful Exchange MTU Response consults the drop fault; false ends serve, which
        // closes the link right after the response was written.
        return answer[0] != op::kExchangeMtuResponse || !dropsAfterMtuExchange();
    }
    if (opcode == op::kReadRequest)
        return serveRead(*connection, pdu);
    if (opcode == op::kWriteRequest)
        return serveWrite(*connection, pdu);
    // Commands (bit 6) and confirmations get no answer; any other request is refused.
    if ((opcode & 0x40) == 0 && opcode != 0x1E)
        send(*connection, errorResponse(opcode, 0, error::kRequestNotSupported));
    return true;
}

AttServer::Listener* AttServer::listener() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mListener;
}

// onRead is reported only when read set readHandle, that is, when a value was returned and not an
// error.
bool AttServer::serveRead(Connection& connection, const Bytes& pdu)
{
    Listener* const told = listener();
    std::uint16_t readHandle = 0;
    send(connection, read(connection, pdu, readHandle));
    if (readHandle != 0 && told != nullptr)
        told->onRead(connection.id, readHandle);
    return true;
}

// Checks size, handle and permission under mLock, sending an Error Response for each failure. A
// write to a configuration descriptor is stored for this connection only and acknowledged, and the
// listener gets the characteristic value handle that descriptor belongs to. Any other writable
// handle is left to the listener's verdict, acknowledged when there is no listener; the database
// value is not changed here.
bool AttServer::serveWrite(Connection& connection, const Bytes& pdu)
{
    const std::uint8_t opcode = pdu[0];
    Listener* const told = listener();
    // Needs the opcode and a 2-byte handle; a 3-byte PDU carries an empty value and is accepted.
    if (pdu.size() < 3)
    {
        send(connection, errorResponse(opcode, 0, error::kInvalidPdu));
        return true;
    }
    const std::uint16_t handle = le16(pdu, 1);
    const Bytes value(pdu.begin() + 3, pdu.end());
    bool isConfiguration = false;
    std::uint16_t characteristicValue = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        const Attribute* attribute = mDatabase.find(handle);
        if (attribute == nullptr)
        {
            send(connection, errorResponse(opcode, handle, error::kInvalidHandle));
            return true;
        }
        if (!attribute->writable)
        {
            send(connection, errorResponse(opcode, handle, error::kWriteNotPermitted));
            return true;
        }
        isConfiguration = attribute->clientConfiguration;
        if (isConfiguration)
        {
            // A configuration write must be exactly 2 bytes; 01 00, for example, stores 1, which
            // turns notifications on.
            if (value.size() != 2)
            {
                send(connection, errorResponse(opcode, handle, error::kInvalidAttributeValueLength));
                return true;
            }
            connection.configurations[handle] = le16(value, 0);
            characteristicValue = mDatabase.valueOfClientConfiguration(handle);
        }
    }
    if (isConfiguration)
    {
        send(connection, Bytes{op::kWriteResponse});
        if (told != nullptr)
            told->onClientConfiguration(connection.id, characteristicValue, le16(value, 0));
        return true;
    }
    // The listener runs without mLock held, so it may call notify, setValue and the other locking
    // methods.
    const WriteVerdict verdict =
        told != nullptr ? told->onWrite(connection.id, handle, value) : WriteVerdict::Acknowledge;
    switch (verdict)
    {
    case WriteVerdict::Acknowledge:
        send(connection, Bytes{op::kWriteResponse});
        if (told != nullptr)
            told->onWritten(connection.id, handle, value);
        return true;
    case WriteVerdict::Withhold:
        if (told != nullptr)
            told->onWritten(connection.id, handle, value);
        return true;
    case WriteVerdict::LeaveRange:
    {
        // The threads are joined by the next range change or the destructor.
        std::lock_guard<std::mutex> guard(mLock);
        leaveRangeLocked();
        // Returning false ends serve for this connection too; its socket was already shut down by
        // leaveRangeLocked.
        return false;
    }
    }
    return true;
}

// Stores the MTU clamped between kDefaultMtu and kMtu: a client 512 gives 247, a client 10 gives
// 23. The response offers kMtu whatever the client sent.
Bytes AttServer::exchangeMtu(Connection& connection, const Bytes& pdu)
{
    if (pdu.size() != 3)
        return errorResponse(pdu[0], 0, error::kInvalidPdu);
    const std::uint16_t client = le16(pdu, 1);
    {
        std::lock_guard<std::mutex> guard(mLock);
        connection.mtu = std::max(kDefaultMtu, std::min(client, kMtu));
    }
    Bytes response{op::kExchangeMtuResponse};
    putLe16(response, kMtu);
    return response;
}

// Only a 16-bit group type is accepted, and only the primary service one; a 128-bit type is
// refused as unsupported rather than as malformed.
Bytes AttServer::readByGroupType(Connection& connection, const Bytes& pdu)
{
    if (pdu.size() != 7 && pdu.size() != 21)
        return errorResponse(pdu[0], 0, error::kInvalidPdu);
    const std::uint16_t start = le16(pdu, 1);
    const std::uint16_t end = le16(pdu, 3);
    if (!validRange(start, end))
        return errorResponse(pdu[0], start, error::kInvalidHandle);
    if (pdu.size() != 7 || le16(pdu, 5) != GattType::kPrimaryService)
        return errorResponse(pdu[0], start, error::kUnsupportedGroupType);

    std::lock_guard<std::mutex> guard(mLock);
    const std::uint16_t mtu = connection.mtu;
    // Byte 1 holds the entry length, filled in at the end once the first entry has fixed it.
    Bytes response{op::kReadByGroupTypeResponse, 0};
    std::size_t entryLength = 0;
    for (const Attribute& a : mDatabase.attributes())
    {
        if (a.handle < start || a.handle > end || a.type != Uuid::fromShort(GattType::kPrimaryService))
            continue;
        // Each entry is start handle, end handle and service UUID. With MTU 23 and 16-bit UUIDs an
        // entry is 6 bytes, so 2 + 3 * 6 = 20 fits and a fourth would need 26: three services per
        // response.
        const std::size_t length = 4 + a.value.size();
        if (entryLength == 0)
            entryLength = length;
        // One length per response, and no more than the MTU holds.
        if (length != entryLength || response.size() + length > mtu)
            break;
        putLe16(response, a.handle);
        putLe16(response, mDatabase.serviceEnd(a.handle));
        response.insert(response.end(), a.value.begin(), a.value.end());
    }
    // entryLength stays 0 only when no primary service lies in the range.
    if (entryLength == 0)
        return errorResponse(pdu[0], start, error::kAttributeNotFound);
    response[1] = static_cast<std::uint8_t>(entryLength);
    return response;
}

Bytes AttServer::readByType(Connection& connection, const Bytes& pdu)
{
    if (pdu.size() != 7 && pdu.size() != 21)
        return errorResponse(pdu[0], 0, error::kInvalidPdu);
    const std::uint16_t start = le16(pdu, 1);
    const std::uint16_t end = le16(pdu, 3);
    if (!validRange(start, end))
        return errorResponse(pdu[0], start, error::kInvalidHandle);
    // The type UUID is the 2 or 16 bytes after the range, the two sizes the length check allows.
    const Uuid type = Uuid::fromAttBytes(pdu.data() + 5, pdu.size() - 5);

    std::lock_guard<std::mutex> guard(mLock);
    const std::uint16_t mtu = connection.mtu;
    Bytes response{op::kReadByTypeResponse, 0};
    std::size_t entryLength = 0;
    for (const Attribute& a : mDatabase.attributes())
    {
        if (a.handle < start || a.handle > end || a.type != type)
            continue;
        if (!a.readable)
        {
            if (entryLength == 0)
                return errorResponse(pdu[0], a.handle, error::kReadNotPermitted);
            break;
        }
        // A configuration descriptor reads as this connection's stored value, 00 00 when it has
        // written none.
        Bytes value = a.clientConfiguration ? Bytes{0, 0} : a.value;
        if (a.clientConfiguration)
        {
            auto it = connection.configurations.find(a.handle);
            if (it != connection.configurations.end())
                value = Bytes{static_cast<std::uint8_t>(it->second & 0xFF),
                              static_cast<std::uint8_t>(it->second >> 8)};
        }
        // Values are cut to fit one entry: mtu - 4 leaves room for opcode, length byte and handle,
        // and 253 keeps 2 + value within the one-byte length field. With MTU 23 a 30-byte value is
        // cut to 19, giving a 21-byte entry and a 23-byte response.
        value.resize(std::min<std::size_t>(value.size(), std::min<std::size_t>(mtu - 4, 253)));
        const std::size_t length = 2 + value.size();
        if (entryLength == 0)
            entryLength = length;
        if (length != entryLength || response.size() + length > mtu)
            break;
        putLe16(response, a.handle);
        response.insert(response.end(), value.begin(), value.end());
    }
    if (entryLength == 0)
        return errorResponse(pdu[0], start, error::kAttributeNotFound);
    response[1] = static_cast<std::uint8_t>(entryLength);
    return response;
}

// Lists handle and type UUID pairs in handle order; with MTU 23 and 16-bit types each pair takes 4
// bytes, so 2 + 5 * 4 = 22 fits and five pairs are returned.
Bytes AttServer::findInformation(Connection& connection, const Bytes& pdu)
{
    if (pdu.size() != 5)
        return errorResponse(pdu[0], 0, error::kInvalidPdu);
    const std::uint16_t start = le16(pdu, 1);
    const std::uint16_t end = le16(pdu, 3);
    if (!validRange(start, end))
        return errorResponse(pdu[0], start, error::kInvalidHandle);

    std::lock_guard<std::mutex> guard(mLock);
    const std::uint16_t mtu = connection.mtu;
    Bytes response{op::kFindInformationResponse, 0};
    bool shortForm = true;
    bool any = false;
    for (const Attribute& a : mDatabase.attributes())
    {
        if (a.handle < start || a.handle > end)
            continue;
        if (!any)
            shortForm = a.type.isShort();
        // One UUID size per response (format 1: 16-bit, format 2: 128-bit).
        if (a.type.isShort() != shortForm)
            break;
        const Bytes uuid = a.type.attBytes();
        if (response.size() + 2 + uuid.size() > mtu)
            break;
        putLe16(response, a.handle);
        response.insert(response.end(), uuid.begin(), uuid.end());
        any = true;
    }
    if (!any)
        return errorResponse(pdu[0], start, error::kAttributeNotFound);
    // Format 1 for 16-bit UUIDs and 2 for 128-bit, fixed by the first attribute listed.
    response[1] = shortForm ? 1 : 2;
    return response;
}

// readHandle is set only on success, so serveRead can tell an answered read from an error.
Bytes AttServer::read(Connection& connection, const Bytes& pdu, std::uint16_t& readHandle)
{
    if (pdu.size() != 3)
        return errorResponse(pdu[0], 0, error::kInvalidPdu);
    const std::uint16_t handle = le16(pdu, 1);
    std::lock_guard<std::mutex> guard(mLock);
    const Attribute* attribute = mDatabase.find(handle);
    if (attribute == nullptr)
        return errorResponse(pdu[0], handle, error::kInvalidHandle);
    if (!attribute->readable)
        return errorResponse(pdu[0], handle, error::kReadNotPermitted);
    Bytes response{op::kReadResponse};
    // A configuration descriptor reads as this connection's value, 0 when unset, not as the
    // database value.
    if (attribute->clientConfiguration)
    {
        auto it = connection.configurations.find(handle);
        putLe16(response, it == connection.configurations.end() ? 0 : it->second);
    }
    else
    {
        // Long values are cut to mtu - 1 bytes to leave room for the opcode; with MTU 23 at most
        // 22 bytes are returned.
        const std::size_t size = std::min<std::size_t>(attribute->value.size(), connection.mtu - 1u);
        response.insert(response.end(), attribute->value.begin(),
                        attribute->value.begin() + static_cast<std::ptrdiff_t>(size));
    }
    readHandle = handle;
    return response;
}

} // namespace Simulator
} // namespace trevalk
