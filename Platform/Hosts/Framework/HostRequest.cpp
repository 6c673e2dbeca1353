/*
 * Implements one I/O control request: its buffers, its one-time completion and the cancel
 * handshake with the driver. All state is kept under m_lock, and OnCancel and the host's finished
 * hook run with the lock released. Completion records the status, the information count and the
 * output bytes, runs the finished hook and only then sets m_isDelivered, which wait() and
 * waitFor() wait on.
 */
#include "HostRequest.h"

#include "HostMemory.h"

#include <cstdio>

namespace trevalk::platform::framework
{
namespace
{
// Eight upper-case hex digits after 0x, for control codes and statuses.
std::string hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}
} // namespace

HostRequest::HostRequest(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength,
                         Diagnostics diagnostics)
    : m_controlCode(controlCode), m_input(std::make_shared<std::vector<BYTE>>(std::move(input))),
      m_output(std::make_shared<std::vector<BYTE>>(outputLength)), m_diagnostics(std::move(diagnostics))
{
}

void HostRequest::report(const std::string& text) const
{
    if (m_diagnostics)
        m_diagnostics("request " + hex(m_controlCode) + ": " + text);
}

void HostRequest::Complete(HRESULT CompletionStatus)
{
    complete(CompletionStatus, 0);
}

void HostRequest::CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information)
{
    complete(CompletionStatus, Information);
}

void HostRequest::complete(HRESULT status, SIZE_T information)
{
    // The caller may hold no reference of its own; the host's is dropped below.
    com::ComPtr<IWDFIoRequest> self(this);
    com::ComPtr<IRequestCallbackCancel> dropped;
    Finished finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the first completion counts; later ones are reported and ignored.
        if (m_isCompleted)
        {
            report("completed a second time with " + hex(static_cast<ULONG>(status)) +
                   "; the completion is ignored");
            return;
        }
        // For example, a 4-byte output completed with information 10 records 4 bytes and reports
        // the cut.
        if (information > m_output->size())
        {
            report("completed with " + std::to_string(information) + " bytes for an output of " +
                   std::to_string(m_output->size()) + "; the count is cut to the output length");
            information = m_output->size();
        }
        m_isCompleted = true;
        m_completion.status = status;
        m_completion.information = information;
        m_completion.output.assign(m_output->begin(),
                                   m_output->begin() + static_cast<std::ptrdiff_t>(information));
        // Completion clears a Cancelable state, so a later cancel() calls no OnCancel.
        if (m_cancelState == CancelState::Cancelable)
            m_cancelState = CancelState::NotCancelable;
        // The cancel callback and the finished hook are moved out under the lock; they are
        // released or run after it.
        dropped = std::move(m_cancelCallback);
        finished = std::move(m_finished);
    }
    if (finished)
        finished(*this);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_isDelivered = true;
    }
    m_completed.notify_all();
}

// An empty input gives a null memory object; otherwise the object shares the buffer, and a failed
// allocation also gives null.
void HostRequest::GetInputMemory(IWDFMemory** ppWdfMemory)
{
    if (ppWdfMemory == nullptr)
        return;
    *ppWdfMemory = m_input->empty() ? nullptr : new (std::nothrow) HostMemory(m_input);
}

void HostRequest::GetOutputMemory(IWDFMemory** ppWdfMemory)
{
    if (ppWdfMemory == nullptr)
        return;
    *ppWdfMemory = m_output->empty() ? nullptr : new (std::nothrow) HostMemory(m_output);
}

// With no cancel asked yet, the callback is stored and the request becomes Cancelable. When a
// cancel was asked earlier, the state becomes Cancelling and OnCancel runs at once on this thread.
// A mark while a cancel is under way is reported and ignored.
void HostRequest::MarkCancelable(IRequestCallbackCancel* pCancelCallback)
{
    if (pCancelCallback == nullptr)
    {
        report("MarkCancelable without a cancel callback");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_isCompleted)
        {
            report("MarkCancelable after the completion");
            return;
        }
        if (!m_cancelRequested)
        {
            m_cancelState = CancelState::Cancelable;
            m_cancelCallback = com::ComPtr<IRequestCallbackCancel>(pCancelCallback);
            return;
        }
        if (m_cancelState == CancelState::Cancelling)
        {
            report("MarkCancelable while its cancel is under way");
            return;
        }
        m_cancelState = CancelState::Cancelling;
    }
    // Cancelled before it became cancelable: the callback runs now, on this thread.
    com::ComPtr<IWDFIoRequest> self(this);
    pCancelCallback->OnCancel(this);
}

HRESULT HostRequest::UnmarkCancelable()
{
    com::ComPtr<IRequestCallbackCancel> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    // Fails once a cancel has begun; otherwise the callback is dropped after the lock through
    // dropped, declared before the guard.
    if (m_cancelState == CancelState::Cancelling)
        return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    m_cancelState = CancelState::NotCancelable;
    dropped = std::move(m_cancelCallback);
    return S_OK;
}

void HostRequest::setFinished(Finished finished)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_finished = std::move(finished);
}

// Only the first call records the cancel. A request not marked cancelable keeps the flag for
// deliver() or MarkCancelable to act on. A cancelable one moves to Cancelling, and OnCancel runs
// outside the lock with a self reference, so the request stays alive if OnCancel completes it.
void HostRequest::cancel()
{
    com::ComPtr<IRequestCallbackCancel> callback;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_isCompleted || m_cancelRequested)
            return;
        m_cancelRequested = true;
        if (m_cancelState != CancelState::Cancelable)
            return;
        m_cancelState = CancelState::Cancelling;
        callback = std::move(m_cancelCallback);
    }
    com::ComPtr<IWDFIoRequest> self(this);
    callback->OnCancel(this);
}

bool HostRequest::cancelRequested() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelRequested;
}

bool HostRequest::isCancelable() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelState == CancelState::Cancelable;
}

bool HostRequest::isCompleted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_isCompleted;
}

bool HostRequest::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Waits on m_isDelivered rather than m_isCompleted, so true means the finished hook has also
    // returned.
    return m_completed.wait_for(guard, timeout, [this] { return m_isDelivered; });
}

void HostRequest::wait() const
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_completed.wait(guard, [this] { return m_isDelivered; });
}

RequestCompletion HostRequest::completion() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_completion;
}
} // namespace trevalk::platform::framework
