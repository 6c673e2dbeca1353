// A simulated token on the BLE bus: the token's GATT table served by an
// AttServer, the written values handed to a TokenBehaviour on the token's own
// thread, notifications on the notify characteristic, range control and fault
// injection.
//
//     TokenPeripheral token(busDirectory, "D0B5C2A01F3E", "tvVantix");
//     token.setBehaviour(std::make_shared<MyBehaviour>());
//     token.start();            // folder, name file, att.sock
//     ...
//     token.notify(bytes);      // from the behaviour or any thread
//     token.leaveRange();       // att.sock gone, links closed
//     token.enterRange();
#pragma once

#include "TokenBehaviour.h"
#include "TokenGatt.h"
#include "sim/AttServer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trevalk
{
namespace Simulator
{

class TokenPeripheral : private AttServer::Listener
{
public:
    static const char* const kDefaultAddress;
    static const char* const kDefaultName;

    /// Nothing is created on the bus until start.
    explicit TokenPeripheral(const std::string& busDirectory, const std::string& address = kDefaultAddress,
                             const std::string& name = kDefaultName);
    /// Leaves range and stops the token thread; the device folder stays.
    ~TokenPeripheral() override;
    TokenPeripheral(const TokenPeripheral&) = delete;
    TokenPeripheral& operator=(const TokenPeripheral&) = delete;

    /// The behaviour that receives the events from now on; null drops them.
    void setBehaviour(std::shared_ptr<TokenBehaviour> behaviour);

    /// Starts the token thread and enters range. Throws std::system_error.
    void start();

    void enterRange();
    void leaveRange();
    bool inRange() const;
    /// Leaves range and deletes the device folder.
    void removeFromBus();

    /// Sends value as a notification of the notify characteristic to every
    /// subscribed host. Safe from any thread. False when it reached no host:
    /// nobody subscribed, the value is longer than 244 bytes, or a fault
    /// swallowed it.
    bool notify(const Bytes& value);

    bool isSubscribed() const;
    std::size_t connectionCount() const;

    // Fault injection; each call is safe from any thread.

    /// While silent, notify sends nothing.
    void setSilent(bool silent);
    /// The next count notifications are not sent.
    void dropNotifications(unsigned count);
    /// The nth value written from now on (1: the next one) is neither
    /// acknowledged nor delivered: the token leaves range instead, in the
    /// middle of the host's write. 0 cancels.
    void leaveRangeOnWrite(unsigned nth = 1);
    /// While false, writes to the write characteristic are delivered but not
    /// acknowledged, so the host's write request times out.
    void setAcknowledgeWrites(bool acknowledge);
    /// The next count links that exchange their MTU are closed by the token
    /// right after its answer, as at the edge of range: the host's set-up of
    /// the link goes through and the link drops at once. 0 cancels.
    void dropLinksAfterMtuExchange(unsigned count);

    /// Renames the token: the `name` file and the device name characteristic.
    void setName(const std::string& name);

    const std::string& address() const { return mServer.address(); }
    std::string name() const;
    const std::string& folder() const { return mServer.folder(); }
    const TokenGatt::Layout& layout() const { return mLayout; }
    /// The attribute server underneath, for protocol-level tests and observers.
    AttServer& server() { return mServer; }

private:
    void onConnected(AttServer::ConnectionId id) override;
    void onDisconnected(AttServer::ConnectionId id) override;
    void onClientConfiguration(AttServer::ConnectionId id, std::uint16_t valueHandle,
                               std::uint16_t configuration) override;
    AttServer::WriteVerdict onWrite(AttServer::ConnectionId id, std::uint16_t valueHandle,
                                    const Bytes& value) override;
    void onWritten(AttServer::ConnectionId id, std::uint16_t valueHandle, const Bytes& value) override;

    /// Queues a call of the behaviour for the token thread.
    void post(std::function<void(TokenBehaviour&)> event);
    void runEvents();

    TokenGatt::Layout mLayout;
    AttServer mServer;

    // Guards the behaviour, the faults, the name and the event queue.
    mutable std::mutex mLock;
    std::condition_variable mEventsChanged;
    std::shared_ptr<TokenBehaviour> mBehaviour;
    std::string mName;
    bool mSilent = false;
    unsigned mDropCount = 0;
    unsigned mLeaveOnWrite = 0;
    bool mAcknowledgeWrites = true;
    std::deque<std::function<void(TokenBehaviour&)>> mEvents;
    bool mStopping = false;
    std::thread mWorker;
};

} // namespace Simulator
} // namespace trevalk
