/*
 * Connects the attribute server to a TokenBehaviour. The server's listener callbacks filter by the
 * handles in the layout and queue behaviour calls, which one worker thread runs in order with the
 * lock released. The fault settings share that lock with the queue and are checked in notify and
 * onWrite. Queued events run only once start has created the worker. The destructor leaves range
 * before stopping the worker.
 */
#include "TokenPeripheral.h"

namespace trevalk
{
namespace Simulator
{

const char* const TokenPeripheral::kDefaultAddress = "D0B5C2A01F3E";
const char* const TokenPeripheral::kDefaultName = "tvVantix";

namespace
{
// Handle Value Notification: opcode and handle, then the value, within the MTU.
const std::size_t kMaxNotification = AttServer::kMtu - 3;
} // namespace

// mLayout is declared before mServer, so it is initialised first and build can fill it in while
// the server is being constructed.
TokenPeripheral::TokenPeripheral(const std::string& busDirectory, const std::string& address,
                                 const std::string& name)
    : mLayout{}, mServer(TokenGatt::build(name, mLayout), busDirectory, address, name), mName(name)
{
    mServer.setListener(this);
}

TokenPeripheral::~TokenPeripheral()
{
    // No connection thread may call into this object once it starts going.
    mServer.leaveRange();
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
        mEventsChanged.notify_all();
    }
    // Events still queued at this point are dropped, because runEvents returns without draining
    // them.
    if (mWorker.joinable())
        mWorker.join();
}

void TokenPeripheral::setBehaviour(std::shared_ptr<TokenBehaviour> behaviour)
{
    std::lock_guard<std::mutex> guard(mLock);
    mBehaviour = std::move(behaviour);
}

void TokenPeripheral::start()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        // A second start creates no second worker but still enters range.
        if (!mWorker.joinable())
            mWorker = std::thread([this] { runEvents(); });
    }
    mServer.enterRange();
}

void TokenPeripheral::enterRange()
{
    mServer.enterRange();
}

void TokenPeripheral::leaveRange()
{
    mServer.leaveRange();
}

bool TokenPeripheral::inRange() const
{
    return mServer.inRange();
}

void TokenPeripheral::removeFromBus()
{
    mServer.removeFromBus();
}

bool TokenPeripheral::notify(const Bytes& value)
{
    // A value that is too long is refused before it can use up a dropped-notification count.
    if (value.size() > kMaxNotification)
        return false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mSilent)
            return false;
        if (mDropCount > 0)
        {
            --mDropCount;
            return false;
        }
    }
    // The server call is made outside mLock; the result is true only when the server reports a
    // positive count.
    return mServer.notify(mLayout.notifyValue, value) > 0;
}

bool TokenPeripheral::isSubscribed() const
{
    return mServer.subscriberCount(mLayout.notifyValue) > 0;
}

std::size_t TokenPeripheral::connectionCount() const
{
    return mServer.connectionCount();
}

void TokenPeripheral::setSilent(bool silent)
{
    std::lock_guard<std::mutex> guard(mLock);
    mSilent = silent;
}

void TokenPeripheral::dropNotifications(unsigned count)
{
    std::lock_guard<std::mutex> guard(mLock);
    mDropCount = count;
}

void TokenPeripheral::leaveRangeOnWrite(unsigned nth)
{
    std::lock_guard<std::mutex> guard(mLock);
    mLeaveOnWrite = nth;
}

void TokenPeripheral::setAcknowledgeWrites(bool acknowledge)
{
    std::lock_guard<std::mutex> guard(mLock);
    mAcknowledgeWrites = acknowledge;
}

void TokenPeripheral::dropLinksAfterMtuExchange(unsigned count)
{
    mServer.dropAfterMtuExchange(count);
}

void TokenPeripheral::setName(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The stored name changes under the lock; the server is updated afterwards, outside it.
        mName = name;
    }
    mServer.setValue(mLayout.deviceNameValue, Bytes(name.begin(), name.end()));
    mServer.setName(name);
}

std::string TokenPeripheral::name() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mName;
}

void TokenPeripheral::onConnected(AttServer::ConnectionId)
{
    post([this](TokenBehaviour& b) { b.onConnected(*this); });
}

void TokenPeripheral::onDisconnected(AttServer::ConnectionId)
{
    post([this](TokenBehaviour& b) { b.onDisconnected(*this); });
}

void TokenPeripheral::onClientConfiguration(AttServer::ConnectionId, std::uint16_t valueHandle,
                                            std::uint16_t configuration)
{
    if (valueHandle != mLayout.notifyValue)
        return;
    // Bit 0 of the client characteristic configuration value enables notifications.
    const bool subscribed = (configuration & 1) != 0;
    post([this, subscribed](TokenBehaviour& b) { b.onSubscriptionChanged(*this, subscribed); });
}

AttServer::WriteVerdict TokenPeripheral::onWrite(AttServer::ConnectionId, std::uint16_t valueHandle,
                                                 const Bytes&)
{
    // Writes to other handles are acknowledged and otherwise ignored here.
    if (valueHandle != mLayout.writeValue)
        return AttServer::WriteVerdict::Acknowledge;
    bool acknowledge = true;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Counts down: leaveRangeOnWrite(2) lets the next write through, decrementing the count to
        // 1, and makes the write after that return LeaveRange.
        if (mLeaveOnWrite > 0 && --mLeaveOnWrite == 0)
            return AttServer::WriteVerdict::LeaveRange;
        acknowledge = mAcknowledgeWrites;
    }
    return acknowledge ? AttServer::WriteVerdict::Acknowledge : AttServer::WriteVerdict::Withhold;
}

void TokenPeripheral::onWritten(AttServer::ConnectionId, std::uint16_t valueHandle, const Bytes& value)
{
    // After the acknowledgement went out, so the host hears it before any answer.
    if (valueHandle == mLayout.writeValue)
        post([this, value](TokenBehaviour& b) { b.onWrite(*this, value); });
}

void TokenPeripheral::post(std::function<void(TokenBehaviour&)> event)
{
    std::lock_guard<std::mutex> guard(mLock);
    // Once the destructor sets mStopping, new events are discarded, so nothing is queued for a
    // worker that is being joined.
    if (mStopping)
        return;
    mEvents.push_back(std::move(event));
    mEventsChanged.notify_all();
}

void TokenPeripheral::runEvents()
{
    std::unique_lock<std::mutex> lock(mLock);
    for (;;)
    {
        mEventsChanged.wait(lock, [this] { return mStopping || !mEvents.empty(); });
        if (mStopping)
            return;
        auto event = std::move(mEvents.front());
        mEvents.pop_front();
        // The behaviour is copied under the lock so that setBehaviour during a call cannot destroy
        // it. The call runs unlocked so the behaviour can use notify and the fault setters, which
        // take mLock.
        std::shared_ptr<TokenBehaviour> behaviour = mBehaviour;
        lock.unlock();
        // With no behaviour set, the event is consumed and lost.
        if (behaviour)
            event(*behaviour);
        lock.lock();
    }
}

} // namespace Simulator
} // namespace trevalk
