/*
 * Runs the detector's scan loop and acts as delegate of the process-wide token manager. Each cycle
 * waits one cancellable second and calls scan, and the token manager calls the discovery,
 * session-key and connection hooks back on this same thread. Connection changes reach observers as
 * separate callback tasks on this task's own pool. Session-key calls run synchronously under the
 * holder's write lock. Construction registers the delegate; destruction releases it, joins the
 * callback pool and wipes the fallback key.
 */
#include "VantixDetectorTask.h"

#include "Foundation/StringFunctions.h"
#include "VantixDetectorCallbackTask.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "winbase_mem.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trevalk
{
namespace Smartcard
{

using Vantix::WQTokenManager;

namespace
{
const char* const kLoggerName = "trevalk.VantixDetector";
const char* const kTaskNamePrefix = "VantixDetectorTask_";

// Timespan(seconds, microseconds): one second between scans.
const Poco::Timespan kCycleWait(1, 0);

std::mutex gNameCounterLock;
std::uint32_t gNameCounter = 1;

// Name and mac() joined by a space, used only in log lines.
std::string peripheralText(const WQTokenManager::WQTokenPeripheral& peripheral)
{
    return peripheral.name() + " " + peripheral.mac();
}

// A version byte as major.minor: 0x21 is "2.1".
std::string versionText(std::uint8_t version)
{
    // Each nibble is 0 to 15, so 0xFF prints as 15.15 and 0x0A as 0.10.
    return std::to_string(version >> 4) + "." + std::to_string(version & 0x0F);
}

std::string addressText(const void* object)
{
    // The pointer value in hex lets log lines tell apart the observer entries being called.
    return "0x" + encodeHexNumber(reinterpret_cast<std::uintptr_t>(object));
}
} // namespace

// Builds the task and increments the counter under one lock, so the first task is
// VantixDetectorTask_1. The fallback key is moved on to the constructor rather than copied.
Poco::AutoPtr<VantixDetectorTask>
VantixDetectorTask::create(Poco::SharedPtr<Observers> observers,
                           Poco::SharedPtr<SessionKeyCallbackHolder> sessionKeyCallbackHolder,
                           std::optional<std::string> fallbackSessionKey)
{
    Poco::AutoPtr<VantixDetectorTask> task;
    {
        std::lock_guard<std::mutex> lock(gNameCounterLock);
        task = new VantixDetectorTask(kTaskNamePrefix + std::to_string(gNameCounter), observers,
                                      sessionKeyCallbackHolder, std::move(fallbackSessionKey));
        ++gNameCounter;
    }
    TREVALK_LOG(task->mLogger, 8, returnLine("Poco::AutoPtr<VantixDetectorTask>", "task", task->name()));
    return task;
}

// The callback pool (4 to 16 threads, idle threads reclaimed after 60 seconds) belongs to this
// task, so observer calls never take the detector's service threads. The delegate is registered
// here, before the task is started.
VantixDetectorTask::VantixDetectorTask(const std::string& name, Poco::SharedPtr<Observers> observers,
                                       Poco::SharedPtr<SessionKeyCallbackHolder> sessionKeyCallbackHolder,
                                       std::optional<std::string> fallbackSessionKey)
    : ServiceTask(name), mLogger(kLoggerName), mCallbackPool("VantixDetectorCallbackThreadPool", 4, 16, 60),
      mCallbackManager(mCallbackPool), mObservers(observers),
      mSessionKeyCallbackHolder(sessionKeyCallbackHolder), mFallbackSessionKey(std::move(fallbackSessionKey))
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::VantixDetectorTask");
    WQTokenManager::instance().setDelegate(this);
}

VantixDetectorTask::~VantixDetectorTask()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::~VantixDetectorTask");
    // The manager would otherwise keep calling a destroyed delegate on a later scan.
    WQTokenManager::instance().releaseDelegate(this);
    // Waits for observer calls still running, so none outlives the callback manager and pool that
    // are destroyed with this object.
    mCallbackPool.joinAll();
    if (mFallbackSessionKey)
        SecureZeroMemory(mFallbackSessionKey->data(), mFallbackSessionKey->size());
}

void VantixDetectorTask::runServiceTask()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::runServiceTask");
    // A plain sleep would not notice a stop request: the scan after it would
    // then start a handshake, and with it possibly a session-key dialog, for a
    // detector that is being destroyed. The cancellation ends the task here;
    // the wait is one step, which a cancellation ends at once.
    sleepCancellable(kCycleWait, kCycleWait);
    try
    {
        WQTokenManager::instance().scan();
    }
    catch (const CanceledException&)
    {
        // Rethrown so that a cancellation raised during the scan still ends the task, instead of
        // being logged as a scan error by the catch-all below.
        throw;
    }
    catch (...)
    {
        // Without this a single failure (an observer list or callback pool
        // error, an exception of the session-key callback that the handshake
        // lets through) would end the task, and no token would be found again
        // until the driver is restarted. The next cycle scans again.
        TREVALK_LOG(mLogger, 3, "Error scanning for TVWQToken" + currentExceptionSuffix());
    }
}

void VantixDetectorTask::notifyObservers(bool inserted)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::notifyObservers");
    // A shared session lets readers walk the list together. addTokenObserver, which needs the
    // exclusive session, waits until this loop is done.
    const auto session = mObservers->getSharedSession();
    for (const Poco::SharedPtr<VantixDetector::Observer>& observer : *session->get())
    {
        TREVALK_LOG(mLogger, 7, "calling token observer (" + addressText(observer.get()) + ")");
        // Each observer gets its own task, which is started and not awaited, so observers may run
        // at once and finish in any order. Example: two observers and one connect give two tasks.
        mCallbackManager.start(VantixDetectorCallbackTask::create(observer, inserted).duplicate());
    }
}

// connect is set only when the token manager builds a token. Reading the serial and versions only
// feeds the log, so a failure there does not stop the handover.
void VantixDetectorTask::didDiscover(WQTokenManager::WQTokenPeripheral& peripheral, bool& connect)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::didDiscover");
    TREVALK_LOG(mLogger, 7, "Discover new TVWQToken peripheral (" + peripheralText(peripheral) + ")");
    // No reference name or address is configured: every peripheral is accepted by its own name.
    TREVALK_LOG(mLogger, 7, "Create new TVWQtoken by name (" + peripheral.name() + ")");

    std::unique_ptr<Vantix::IWQToken> token = WQTokenManager::instance().createTokenByPeripheral(peripheral);
    // Without a token, connect stays as the caller passed it, and nothing is handed over this
    // scan.
    if (!token)
    {
        TREVALK_LOG(mLogger, 7, "TVWQToken was not been created");
        return;
    }
    // Set before the reads below, so a failure there cannot undo the decision to connect.
    connect = true;
    try
    {
        std::vector<std::uint8_t> serialNumber;
        std::uint8_t firmwareVersion = 0;
        std::uint8_t hardwareVersion = 0;
        token->getSerialNumber(serialNumber);
        token->getFirmwareVersion(firmwareVersion);
        token->getHardwareVersion(hardwareVersion);
        TREVALK_LOG(mLogger, 7,
                    "TVWQToken serial(" + std::string(serialNumber.begin(), serialNumber.end()) + ") " +
                        "firmware ver(" + versionText(firmwareVersion) + ") " + "hardware ver(" +
                        versionText(hardwareVersion) + ") " + "was be created");
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, 3, e.what());
    }
    WQTokenManager::instance().setToken(std::move(token));
}

void VantixDetectorTask::didConnected(WQTokenManager::WQTokenPeripheral& peripheral)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::didConnected");
    TREVALK_LOG(mLogger, 7, "Connection is established for peripheral (" + peripheralText(peripheral) + ")");
    notifyObservers(true);
}

void VantixDetectorTask::didDisconnected(WQTokenManager::WQTokenPeripheral& peripheral)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::didDisconnected");
    TREVALK_LOG(mLogger, 7, "Connection is lost for peripheral (" + peripheralText(peripheral) + ")");
    notifyObservers(false);
}

void VantixDetectorTask::willLoadSK(WQTokenManager::WQTokenPeripheral& peripheral, std::string& key)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::willLoadSK");
    TREVALK_LOG(mLogger, 7, "Load session key from storage for (" + peripheralText(peripheral) + ")");
    // Without a holder, key keeps whatever the caller put in it.
    if (mSessionKeyCallbackHolder.isNull())
        return;
    try
    {
        // The exclusive session is held across loadSessionKey, so a concurrent
        // setSessionKeyCallback waits until the call returns.
        const auto session = mSessionKeyCallbackHolder->getExclusiveSession();
        Poco::SharedPtr<VantixDetector::SessionKeyCallback>& callback = *session->get();
        if (!callback.isNull())
            key = callback->loadSessionKey();
    }
    catch (const trevalk::Exception&)
    {
        // No stored key (or no key store): the handshake offers the empty key.
    }
}

bool VantixDetectorTask::willSyncSK(WQTokenManager::WQTokenPeripheral& peripheral, std::string& key)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::willSyncSK");
    TREVALK_LOG(mLogger, 7, "Synchronization new session key with (" + peripheralText(peripheral) + ")");
    if (mSessionKeyCallbackHolder.isNull())
        TREVALK_RETURN(mLogger, "bool", false);
    // The write lock is held through syncSessionKey, which may wait for the user, so the callback
    // cannot be replaced during the call.
    const auto session = mSessionKeyCallbackHolder->getExclusiveSession();
    Poco::SharedPtr<VantixDetector::SessionKeyCallback>& callback = *session->get();
    if (callback.isNull())
        TREVALK_RETURN(mLogger, "bool", false);
    try
    {
        key = callback->syncSessionKey(peripheral.name());
    }
    catch (const trevalk::Exception&)
    {
        TREVALK_LOG(mLogger, 3, "Error synchronizing session key.");
        // Without a fallback key the handshake stops here; the next scan
        // finds the token again and asks anew.
        if (!mFallbackSessionKey)
            TREVALK_RETURN(mLogger, "bool", false);
        // Example: the callback throws and a 32-character fallback was given, so key becomes that
        // fallback and the function still returns true.
        key = *mFallbackSessionKey;
    }
    TREVALK_RETURN(mLogger, "bool", true);
}

void VantixDetectorTask::didConfirmSyncSK(WQTokenManager::WQTokenPeripheral& peripheral, int& status)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorTask::didConfirmSyncSK");
    // Only kSessionKeyConfirmed logs at priority 7. Both known failures and any unknown code log
    // at priority 3, and nothing else is changed or thrown.
    switch (status)
    {
    case Vantix::kSessionKeyConfirmed:
        TREVALK_LOG(mLogger, 7,
                    "Session key has been confirmed by the tvToken(" + peripheralText(peripheral) + ")");
        break;
    case Vantix::kSessionKeyNotConfirmed:
        TREVALK_LOG(mLogger, 3,
                    "Session key has not been confirmed by the tvToken(" + peripheralText(peripheral) + ")");
        break;
    case Vantix::kSessionKeyWrongFormat:
        TREVALK_LOG(mLogger, 3, "Wrong format of session key  (" + peripheralText(peripheral) + ")");
        break;
    default:
        TREVALK_LOG(mLogger, 3,
                    "Unknown status code of confirmation. StatusCode(" + std::to_string(status) + ")  (" +
                        peripheralText(peripheral) + ")");
        break;
    }
}

} // namespace Smartcard
} // namespace trevalk
