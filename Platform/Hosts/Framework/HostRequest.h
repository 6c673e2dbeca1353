// The framework request object of one device I/O control request.
#pragma once

#include "comserver.h"
#include "wudfddi.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk::platform::framework
{
/// How a request ended: the completion status, the byte count the driver gave
/// and the output bytes (the first byte-count bytes of the output buffer).
struct RequestCompletion
{
    HRESULT status = S_OK;
    SIZE_T information = 0;
    std::vector<BYTE> output;
};

/// One device I/O control request, with the framework's life cycle:
/// - it is completed exactly once; a second completion is reported to the
///   diagnostics sink and otherwise ignored;
/// - MarkCancelable on a request whose cancel has been asked for calls OnCancel
///   on the calling thread before it returns;
/// - cancel() calls OnCancel once, on the calling thread, with no lock held;
/// - UnmarkCancelable fails with HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)
///   once a cancel has started;
/// - the input and output memory have exactly the lengths the caller gave
///   (none for a length of 0).
class HostRequest : public com::ComObject<IWDFIoRequest>
{
public:
    using Diagnostics = std::function<void(const std::string&)>;
    /// Called once, on the completing thread, after the first completion.
    using Finished = std::function<void(HostRequest&)>;

    HostRequest(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength, Diagnostics diagnostics);

    STDMETHODIMP_(void) Complete(HRESULT CompletionStatus) override;
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information) override;
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** ppWdfMemory) override;
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** ppWdfMemory) override;
    STDMETHODIMP_(void) MarkCancelable(IRequestCallbackCancel* pCancelCallback) override;
    STDMETHODIMP UnmarkCancelable() override;

    ULONG controlCode() const { return m_controlCode; }
    SIZE_T inputLength() const { return m_input->size(); }
    SIZE_T outputLength() const { return m_output->size(); }

    /// Set before the request is delivered.
    void setFinished(Finished finished);
    /// Asks for the request's cancel. A cancelable request gets its OnCancel
    /// now; any other keeps the request, and a later MarkCancelable calls
    /// OnCancel. Only the first call has an effect.
    void cancel();
    bool cancelRequested() const;
    bool isCancelable() const;
    bool isCompleted() const;
    /// Waits for the completion and the return of the finished callback;
    /// false when the time ran out first.
    bool waitFor(std::chrono::milliseconds timeout) const;
    void wait() const;
    /// The completion; meaningful once isCompleted().
    RequestCompletion completion() const;

private:
    enum class CancelState
    {
        NotCancelable,
        Cancelable,
        Cancelling,
    };

    void complete(HRESULT status, SIZE_T information);
    void report(const std::string& text) const;

    const ULONG m_controlCode;
    const std::shared_ptr<std::vector<BYTE>> m_input;
    const std::shared_ptr<std::vector<BYTE>> m_output;
    const Diagnostics m_diagnostics;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_completed;
    Finished m_finished;
    bool m_isCompleted = false;
    bool m_isDelivered = false; // the finished callback has returned
    bool m_cancelRequested = false;
    CancelState m_cancelState = CancelState::NotCancelable;
    com::ComPtr<IRequestCallbackCancel> m_cancelCallback;
    RequestCompletion m_completion;
};
} // namespace trevalk::platform::framework
