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

TakenRequest::TakenRequest(TakenRequest&& other) noexcept : mRequest(other.mRequest)
{
    other.mRequest = nullptr;
}

TakenRequest& TakenRequest::operator=(TakenRequest&& other) noexcept
{
    if (this != &other)
    {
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

bool TakenRequest::complete(HRESULT status)
{
    if (!mRequest)
        return false;
    if (mRequest->UnmarkCancelable() != S_OK)
        return false;
    mRequest->CompleteWithInformation(status, 0);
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
    TakenRequest displaced(mRequest);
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
    if (mRequest == nullptr || mRequest != request)
        return TakenRequest();
    return take();
}

bool ParkedRequestSlot::isEmpty() const
{
    std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
    return mRequest == nullptr;
}

void completeCancelledRequest(IWDFIoRequest* request)
{
    TakenRequest present;
    TakenRequest absent;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        present = pendingIsPresentRequest.takeIf(request);
        absent = pendingIsAbsentRequest.takeIf(request);
    }
    // The slot's reference is released only after the completion, so the
    // request stays alive for it.
    request->Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

void cancelParkedRequests()
{
    TakenRequest present;
    TakenRequest absent;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        present = pendingIsPresentRequest.take();
        absent = pendingIsAbsentRequest.take();
    }
    present.complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    absent.complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
