// Test helper: parking presence requests as the driver's presence handlers do,
// with a cancel callback that completes cancelled requests as the device does.
#pragma once

#include "PendingRequests.h"

#include "FakeIoRequest.h"

#include <mutex>

namespace trevalk
{
namespace test
{

/// The device's cancel callback: completes every cancelled request.
inline FunctionCancelCallback& deviceCancelCallback()
{
    static FunctionCancelCallback callback([](IWDFIoRequest* request)
                                           { windows::pcsc::completeCancelledRequest(request); });
    return callback;
}

/// Parks request in slot under pendingRequestsLock; a request it displaces is
/// completed with HRESULT_FROM_WIN32(ERROR_CANCELLED) after the lock.
inline void park(windows::pcsc::ParkedRequestSlot& slot, FakeIoRequest& request)
{
    windows::pcsc::TakenRequest displaced;
    {
        std::lock_guard<std::recursive_mutex> guard(windows::pcsc::pendingRequestsLock);
        displaced = slot.park(&request, &deviceCancelCallback());
    }
    displaced.complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

} // namespace test
} // namespace trevalk
