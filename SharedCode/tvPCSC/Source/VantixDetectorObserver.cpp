/*
 * Reacts to the detector's token reports: each report changes the active reader configuration and
 * takes the matching parked presence request in one hold of pendingRequestsLock, then completes
 * that request with S_OK once the lock is released.
 */
#include "VantixDetectorObserver.h"

#include "ActiveReaderConfig.h"
#include "PendingRequests.h"

#include <trevalk/Log.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

VantixDetectorObserver::VantixDetectorObserver() : mLogger("trevalk.pcsc.KW7R") {}

VantixDetectorObserver::~VantixDetectorObserver() {}

void VantixDetectorObserver::handleNewToken()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::VantixDetectorObserver::handleNewToken");
    // The configuration is built before the lock is taken, so a failed allocation leaves the
    // holder and any parked request untouched.
    Poco::SharedPtr<Smartcard::VantixReaderConfig> config(new Smartcard::VantixReaderConfig(1));
    TakenRequest request;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        ActiveReaderConfig::set(config);
        request = pendingIsPresentRequest.take();
    }
    request.complete(S_OK);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void VantixDetectorObserver::handleRemovedToken()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::VantixDetectorObserver::handleRemovedToken");
    TakenRequest request;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        ActiveReaderConfig::reset();
        request = pendingIsAbsentRequest.take();
    }
    request.complete(S_OK);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
