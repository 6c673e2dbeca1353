/*
 * Holds at most one parked is-present request and one parked is-absent request, each slot keeping
 * its own reference, under one re-entrant lock. Parking, taking and cancelling all move that
 * reference into a TakenRequest, which releases it when it goes out of scope. Completion can
 * therefore happen after the lock is dropped while the request is still alive.
 */
#include "PendingRequests.h"

#include <utility>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

std::recursive_mutex pendingRequestsLock;
ParkedRequestSlot pendingIsPresentRequest;
ParkedRequestSlot pendingIsAbsentRequest;

TakenRequest::TakenRequest() : mRequest(nullptr) {}

TakenRequest::TakenRequest(IWDFIoRequest* request) : mRequest(request) {}

// Moving leaves the source empty, so exactly one object releases a given reference.
TakenRequest::TakenRequest(TakenRequest&& other) noexcept : mRequest(other.mRequest)
{
    other.mRequest = nullptr;
}

TakenRequest& TakenRequest::operator=(TakenRequest&& other) noexcept
{
    if (this != &other)
    {
        // The reference already held is released before the new one is taken over, so assigning
        // into a non-empty object does not leak it.
        if (mRequest)
            mRequest->Release();
        mRequest = other.mRequest;
        other.mRequest = nullptr;
    }
    return *this;
}

TakenRequest::~TakenRequest()
{
    if (mRequest)
        mRequest->Release();
}

TakenRequest::operator bool() const
{
    return mRequest != nullptr;
}

IWDFIoRequest* TakenRequest::get() const
{
    return mRequest;
}

bool TakenRequest::unmark() const
{
    // An empty object answers false without touching any request.
    return mRequest && mRequest->UnmarkCancelable() == S_OK;
}

bool TakenRequest::complete(HRESULT status)
{
    if (!unmark())
        return false;
    mRequest->CompleteWithInformation(status, 0);
    return true;
}

bool TakenRequest::completeStatusOnly(HRESULT status)
{
    if (!unmark())
        return false;
    mRequest->Complete(status);
    return true;
}

ParkedRequestSlot::ParkedRequestSlot() : mRequest(nullptr) {}

ParkedRequestSlot::~ParkedRequestSlot()
{
    if (mRequest)
        mRequest->Release();
}

TakenRequest ParkedRequestSlot::park(IWDFIoRequest* request, IRequestCallbackCancel* cancelCallback)
{
    std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
    // Wrapping the old occupant hands the slot's reference to the caller; an empty slot gives an
    // empty result.
    TakenRequest displaced(mRequest);
    // AddRef before storing gives the slot a reference independent of the one the caller holds.
    request->AddRef();
    mRequest = request;
    request->MarkCancelable(cancelCallback);
    return displaced;
}

TakenRequest ParkedRequestSlot::take()
{
    std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
    TakenRequest taken(mRequest);
    mRequest = nullptr;
    return taken;
}

TakenRequest ParkedRequestSlot::takeIf(IWDFIoRequest* request)
{
    std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
    // Compares pointers only, so a request held by the other slot, or already taken, yields an
    // empty result.
    if (mRequest == nullptr || mRequest != request)
        return TakenRequest();
    // take locks the same mutex again on this thread, which works only because it is recursive.
    return take();
}

bool ParkedRequestSlot::isEmpty() const
{
    std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
    return mRequest == nullptr;
}

void completeCancelledRequest(IWDFIoRequest* request)
{
    TakenRequest taken;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        taken = pendingIsAbsentRequest.takeIf(request);
        if (!taken)
            taken = pendingIsPresentRequest.takeIf(request);
    }
    // The slot's reference is released only after the completion, so the
    // request stays alive for it.
    request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
}

void cancelParkedRequests()
{
    TakenRequest absent;
    TakenRequest present;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        // Both requests are taken under one hold of the lock and completed only after it is
        // released, since no completion may happen under it.
        absent = pendingIsAbsentRequest.take();
        present = pendingIsPresentRequest.take();
    }
    absent.completeStatusOnly(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    present.completeStatusOnly(HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
