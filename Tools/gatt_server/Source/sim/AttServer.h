// A peripheral's attribute server on the simulated BLE bus.
// Written apart from the platform's ATT client (its opcodes too) so that each checks the other.
//
// It owns the device folder (`name`, and `att.sock` while in range), accepts any
// number of central connections, answers the ATT requests of the bus contract
// from its GattDatabase (Exchange MTU, Read By Group Type, Read By Type, Find
// Information, Read, Write Request), keeps each connection's client
// characteristic configurations, and sends notifications to the connections
// that subscribed. It knows nothing of what the peripheral does with written
// values: that is its Listener's business.
//
// Threads: one accepting thread while in range and one thread per connection;
// the Listener is called on the connection's thread. notify, setValue, the
// range calls, the fault and the counters are safe from any thread.
#pragma once

#include "sim/GattDatabase.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevalk
{
namespace Simulator
{

class AttServer
{
public:
    using ConnectionId = std::uint64_t;

    /// The MTU the server offers.
    static constexpr std::uint16_t kMtu = 247;

    /// What happens to a Write Request to a characteristic value.
    enum class WriteVerdict
    {
        Acknowledge, ///< answer with a Write Response
        Withhold,    ///< send no answer (the central's request times out)
        LeaveRange   ///< leave range instead of answering
    };

    class Listener
    {
    public:
        virtual ~Listener();
        /// A host opened a connection and sent its first PDU (a connection that
        /// closes without a word, as an enumeration probe does, is not reported).
        virtual void onConnected(ConnectionId) {}
        /// A reported connection ended (the host left, or the peripheral left range).
        virtual void onDisconnected(ConnectionId) {}
        /// The central wrote the client characteristic configuration of the
        /// characteristic with this value handle (bit 0: notifications on).
        virtual void onClientConfiguration(ConnectionId, std::uint16_t, std::uint16_t) {}
        /// A Write Request to a writable characteristic value arrived: decides
        /// how it is answered.
        virtual WriteVerdict onWrite(ConnectionId, std::uint16_t, const Bytes&)
        {
            return WriteVerdict::Acknowledge;
        }
        /// The write was answered (or, withheld, left unanswered): the value is the
        /// peripheral's now. Not called after LeaveRange.
        virtual void onWritten(ConnectionId, std::uint16_t, const Bytes&) {}
        /// A Read of this handle was answered.
        virtual void onRead(ConnectionId, std::uint16_t) {}
    };

    /// address: twelve hex digits (see normaliseAddress). Nothing is created yet.
    AttServer(GattDatabase database, std::string busDirectory, const std::string& address, std::string name);
    /// Leaves range; the device folder stays (the device stays paired).
    ~AttServer();
    AttServer(const AttServer&) = delete;
    AttServer& operator=(const AttServer&) = delete;

    /// Not owned; set it before entering range.
    void setListener(Listener* listener);

    /// Creates the folder and its `name` file if needed and starts listening on
    /// `att.sock`. Throws std::system_error when the socket cannot be made, or
    /// when another peripheral is already serving this address.
    void enterRange();
    /// Removes `att.sock` and closes every connection. Returns once the
    /// connections are closed; their threads are joined unless this is called
    /// on one of them.
    void leaveRange();
    bool inRange() const;
    /// Leaves range and deletes the device folder (the device is no longer paired).
    void removeFromBus();

    /// Rewrites the `name` file.
    void setName(const std::string& name);
    /// Replaces a stored attribute value (for example a readable characteristic).
    bool setValue(std::uint16_t handle, Bytes value);

    /// Sends a Handle Value Notification to every connection that subscribed to
    /// the characteristic with this value handle. Returns how many were sent; a
    /// value longer than a connection's MTU allows is not sent to it.
    std::size_t notify(std::uint16_t valueHandle, const Bytes& value);

    /// Fault: the next count connections that exchange their MTU end right
    /// after the Exchange MTU Response, as a peripheral that drops the link
    /// does (the server closes them). 0 cancels.
    void dropAfterMtuExchange(unsigned count);

    /// Open links, silent ones included.
    std::size_t connectionCount() const;
    /// Connections whose configuration for this characteristic has notifications on.
    std::size_t subscriberCount(std::uint16_t valueHandle) const;

    const std::string& address() const { return mAddress; }
    const std::string& folder() const { return mFolder; }
    std::string socketPath() const { return mFolder + "/att.sock"; }

private:
    struct Connection;

    void acceptLoop(int listenFd, int wakeFd);
    void serve(const std::shared_ptr<Connection>& connection);
    /// Answers one PDU on the connection; false when the connection ends.
    bool handle(const std::shared_ptr<Connection>& connection, const Bytes& pdu);
    bool serveRead(Connection& connection, const Bytes& pdu);
    bool serveWrite(Connection& connection, const Bytes& pdu);
    /// Whether the connection that just exchanged its MTU is to be dropped (uses one up).
    bool dropsAfterMtuExchange();
    Listener* listener() const;
    bool send(Connection& connection, const Bytes& pdu);
    void leaveRangeLocked();
    void joinAll(std::vector<std::thread>& threads);

    Bytes exchangeMtu(Connection& connection, const Bytes& pdu);
    Bytes readByGroupType(Connection& connection, const Bytes& pdu);
    Bytes readByType(Connection& connection, const Bytes& pdu);
    Bytes findInformation(Connection& connection, const Bytes& pdu);
    Bytes read(Connection& connection, const Bytes& pdu, std::uint16_t& readHandle);

    const std::string mBusDirectory;
    const std::string mAddress;
    const std::string mFolder;
    Listener* mListener = nullptr;

    // Guards everything below.
    mutable std::mutex mLock;
    // A connection ended.
    std::condition_variable mConnectionsChanged;
    GattDatabase mDatabase;
    std::string mName;
    bool mInRange = false;
    int mListenFd = -1;
    int mWakeFd = -1; // write end of the accepting thread's wake pipe
    std::thread mAcceptThread;
    ConnectionId mNextConnection = 1;
    std::vector<std::shared_ptr<Connection>> mConnections;
    unsigned mDropsAfterMtuExchange = 0;
    // Threads that have been told to end and still need joining.
    std::vector<std::thread> mRetired;
    // Serialises enterRange / leaveRange / removeFromBus between callers.
    std::mutex mRangeLock;
};

} // namespace Simulator
} // namespace trevalk
