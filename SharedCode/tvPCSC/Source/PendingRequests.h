// The two parked presence requests and the lock that orders every presence
// decision.
#pragma once

#include "wudfddi.h"

#include <mutex>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// One reference to a request taken out of its slot (or displaced from it);
/// released when the object ends. Move-only.
class TakenRequest
{
public:
    TakenRequest();
    /// Takes over one reference that the caller holds.
    explicit TakenRequest(IWDFIoRequest* request);
    TakenRequest(TakenRequest&& other) noexcept;
    TakenRequest& operator=(TakenRequest&& other) noexcept;
    TakenRequest(const TakenRequest&) = delete;
    TakenRequest& operator=(const TakenRequest&) = delete;
    ~TakenRequest();

    explicit operator bool() const;
    IWDFIoRequest* get() const;

    /// The completer's part of the slot protocol: UnmarkCancelable, and only
    /// when that gives S_OK, CompleteWithInformation(status, 0). Any other
    /// result means a cancellation is under way and the cancel callback
    /// completes the request. True when this call completed it; false too
    /// when empty. Never call it while pendingRequestsLock is held.
    bool complete(HRESULT status);
    /// The same through Complete(status), without a byte count (the shut-down
    /// of the parked requests).
    bool completeStatusOnly(HRESULT status);

private:
    IWDFIoRequest* mRequest;

    bool unmark() const;
};

/// A slot for one parked request, holding a reference to it. Every operation
/// takes pendingRequestsLock itself (re-entrant, so callers that hold it for
/// a presence decision call them inside it).
class ParkedRequestSlot
{
public:
    ParkedRequestSlot();
    /// Releases a request still parked (at process exit).
    ~ParkedRequestSlot();
    ParkedRequestSlot(const ParkedRequestSlot&) = delete;
    ParkedRequestSlot& operator=(const ParkedRequestSlot&) = delete;

    /// Stores request (with a reference of its own), then marks it cancelable
    /// with cancelCallback; a cancel callback that the framework runs from
    /// within MarkCancelable finds it in the slot. Returns the request it
    /// displaced, which the caller completes with
    /// HRESULT_FROM_WIN32(ERROR_CANCELLED) once the lock is released, so that
    /// it is not left waiting for ever.
    TakenRequest park(IWDFIoRequest* request, IRequestCallbackCancel* cancelCallback);
    /// Moves the parked request out; empty when there is none.
    TakenRequest take();
    /// Moves the parked request out only when it is request.
    TakenRequest takeIf(IWDFIoRequest* request);
    bool isEmpty() const;

private:
    IWDFIoRequest* mRequest;
};

/// Guards both slots and is held across every presence decision: the token
/// test and the parking, the holder update and the taking of the parked
/// request, the slot test and clearing. Re-entrant. Taken before the
/// ActiveReaderConfig mutex, never together with InternalReader's lock; no
/// request is unmarked or completed while it is held.
extern std::recursive_mutex pendingRequestsLock;
/// A waiting IOCTL_SMARTCARD_IS_PRESENT request.
extern ParkedRequestSlot pendingIsPresentRequest;
/// A waiting IOCTL_SMARTCARD_IS_ABSENT request.
extern ParkedRequestSlot pendingIsAbsentRequest;

/// The cancel callback's part of the slot protocol: takes request out of
/// whichever slot holds it (the is-absent slot is looked at first) and
/// completes it with CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED),
/// 0), whether it was parked or not. Call it
/// from IRequestCallbackCancel::OnCancel, without pendingRequestsLock held
/// (it takes the lock only to clear the slot).
void completeCancelledRequest(IWDFIoRequest* request);

/// Takes both parked requests out and completes each through the slot
/// protocol with Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED)), the is-absent
/// request first, then the is-present one (surprise removal, query-remove and
/// stop).
void cancelParkedRequests();

} // namespace pcsc
} // namespace windows
} // namespace trevalk
