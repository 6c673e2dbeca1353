// The detector's one long-running job: a scan for tokens about once a second,
// and the token manager's delegate for everything that scan reports and asks.
#pragma once

#include "Foundation/ServiceTask.h"
#include "VantixDetector.h"
#include "wq/WQTokenManager.h"
#include <trevalk/Logger.h>

#include <trevalk/ConcurrentObject.h>

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <list>
#include <optional>
#include <string>

namespace trevalk
{
namespace Smartcard
{

/// Each cycle waits one second, then has the token manager scan. Every
/// delegate operation runs on the task's own (service) thread, inside that
/// scan: a new token is set up with its session key, observers are told of
/// connection changes through callback tasks on the task's callback pool, and
/// the session-key callback is called with its holder's write lock held.
class VantixDetectorTask : public ServiceTask, public Vantix::WQTokenManager::Delegate
{
public:
    /// The detector's observers, in order of registration.
    typedef ConcurrentObject<std::list<Poco::SharedPtr<VantixDetector::Observer>>> Observers;
    /// The detector's session-key callback; the inner pointer is empty until one is set.
    typedef ConcurrentObject<Poco::SharedPtr<VantixDetector::SessionKeyCallback>> SessionKeyCallbackHolder;

    /// A new task named "VantixDetectorTask_" and the process-wide counter (1
    /// for the first), over the detector's two holders. fallbackSessionKey
    /// (32 characters, or none) is what willSyncSK uses when the callback
    /// fails. The caller starts it on a task manager, which owns it from then on.
    static Poco::AutoPtr<VantixDetectorTask>
    create(Poco::SharedPtr<Observers> observers,
           Poco::SharedPtr<SessionKeyCallbackHolder> sessionKeyCallbackHolder,
           std::optional<std::string> fallbackSessionKey = std::nullopt);

    /// Registers the task as the delegate of the process-wide token manager
    /// (creating the manager if needed); the registration is not undone.
    VantixDetectorTask(const std::string& name, Poco::SharedPtr<Observers> observers,
                       Poco::SharedPtr<SessionKeyCallbackHolder> sessionKeyCallbackHolder,
                       std::optional<std::string> fallbackSessionKey = std::nullopt);

    /// One cycle: a one-second wait that ends early, with CanceledException,
    /// when the task is cancelled; then one scan. A failure of the scan is
    /// logged at error priority and the task goes on with the next cycle.
    void runServiceTask() override;

    /// Starts one callback task per registered observer, in registration
    /// order, and returns without waiting for them. inserted: a token connected
    /// (true) or disconnected (false).
    void notifyObservers(bool inserted);

    /// Sets the peripheral up (handshake and clock) and, when that succeeds,
    /// sets connect and hands the token to the token manager.
    void didDiscover(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, bool& connect) override;
    void didConnected(Vantix::WQTokenManager::WQTokenPeripheral& peripheral) override;
    void didDisconnected(Vantix::WQTokenManager::WQTokenPeripheral& peripheral) override;
    /// key := the callback's stored key; unchanged without a callback or when
    /// the callback throws a trevalk::Exception. Other exceptions pass.
    void willLoadSK(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, std::string& key) override;
    /// key := the callback's new key, true. Without a callback: false. A
    /// trevalk::Exception from the callback is logged; then key := the
    /// fallback key and true, or false without a fallback key. Other
    /// exceptions pass.
    bool willSyncSK(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, std::string& key) override;
    /// Logs the outcome of confirming a new key.
    void didConfirmSyncSK(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, int& status) override;

protected:
    /// Waits for the callback tasks that still run.
    ~VantixDetectorTask() override;

private:
    Logger mLogger;
    Poco::ThreadPool mCallbackPool;
    Poco::TaskManager mCallbackManager;
    Poco::SharedPtr<Observers> mObservers;
    Poco::SharedPtr<SessionKeyCallbackHolder> mSessionKeyCallbackHolder;
    std::optional<std::string> mFallbackSessionKey;
};

} // namespace Smartcard
} // namespace trevalk
