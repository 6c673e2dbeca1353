// Test helper: an I/O request of the driver framework that records its
// completions and catches a use after its last reference went, and a cancel
// callback that does what the driver's device does on a cancellation.
//
//   FakeIoRequest request;                         // the framework holds one reference
//   ... driver code parks / completes it ...
//   request.cancel();                              // the caller cancels (any thread)
//   EXPECT_EQ(1u, request.completionCount());
//   EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), request.status());
//   EXPECT_TRUE(request.released());               // every reference given back
//   EXPECT_EQ(0u, request.violations());
#pragma once

#include "wudfddi.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

namespace trevalk
{
namespace test
{

/// Reference counted as a framework request: it starts with the framework's
/// reference, which the completion gives back. The object is never deleted
/// by Release, so a call after the count reached 0 is counted as a
/// violation instead of touching freed memory. Cancelable as the framework's
/// requests are: cancel() calls OnCancel once, on the calling thread, when the
/// request is marked cancelable (or at MarkCancelable when it was cancelled
/// before).
class FakeIoRequest : public IWDFIoRequest
{
public:
    FakeIoRequest() = default;
    FakeIoRequest(const FakeIoRequest&) = delete;
    FakeIoRequest& operator=(const FakeIoRequest&) = delete;
    virtual ~FakeIoRequest() = default;

    STDMETHODIMP QueryInterface(REFIID, void** object) override
    {
        check();
        if (object)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        check();
        return static_cast<ULONG>(++mReferences);
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        check();
        return static_cast<ULONG>(--mReferences);
    }

    STDMETHODIMP_(void) Complete(HRESULT status) override { completeWith(status, 0, false); }
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT status, SIZE_T information) override
    {
        completeWith(status, information, true);
    }
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** memory) override
    {
        check();
        if (memory)
            *memory = nullptr;
    }
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** memory) override
    {
        check();
        if (memory)
            *memory = nullptr;
    }
    STDMETHODIMP_(void) MarkCancelable(IRequestCallbackCancel* callback) override
    {
        check();
        bool cancelNow = false;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mCallback = callback;
            cancelNow = mCancelRequested;
            mState = cancelNow ? State::CANCELLING : State::MARKED;
        }
        if (cancelNow)
            callback->OnCancel(this);
    }
    STDMETHODIMP UnmarkCancelable() override
    {
        check();
        std::lock_guard<std::mutex> guard(mMutex);
        if (mState == State::CANCELLING)
            return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
        if (mState != State::MARKED)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        mState = State::UNMARKED;
        return S_OK;
    }

    /// The caller cancels the request: OnCancel runs now when it is marked
    /// cancelable, at the next MarkCancelable when it is not yet, never when
    /// it has been unmarked or completed.
    void cancel()
    {
        IRequestCallbackCancel* callback = nullptr;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mCompletions != 0 || mState == State::UNMARKED || mState == State::CANCELLING)
                return;
            if (mState == State::NEW)
            {
                mCancelRequested = true;
                return;
            }
            mState = State::CANCELLING;
            callback = mCallback;
        }
        callback->OnCancel(this);
    }

    std::size_t completionCount() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCompletions;
    }
    HRESULT status() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mStatus;
    }
    SIZE_T information() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mInformation;
    }
    /// Whether the first completion was CompleteWithInformation (else Complete).
    bool completedWithInformation() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mWithInformation;
    }
    /// The place of the first completion among those of all fake requests of
    /// the process (1, 2, ...); 0 while not completed. Two requests completed
    /// one after the other on one thread give increasing numbers.
    unsigned completionOrder() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mOrder;
    }
    long references() const { return mReferences; }
    bool released() const { return mReferences == 0; }
    /// Calls after the last reference, second completions, completions of a
    /// request still marked cancelable.
    std::size_t violations() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mViolations;
    }

private:
    enum class State
    {
        NEW,
        MARKED,
        UNMARKED,
        CANCELLING
    };

    void completeWith(HRESULT status, SIZE_T information, bool withInformation)
    {
        check();
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            first = (mCompletions++ == 0);
            if (first)
            {
                mStatus = status;
                mInformation = information;
                mWithInformation = withInformation;
                mOrder = ++completionClock();
            }
            else
                ++mViolations;
            if (mState == State::MARKED)
                ++mViolations; // completed while still cancelable
        }
        if (first)
            Release(); // the framework's reference
    }

    static std::atomic<unsigned>& completionClock()
    {
        static std::atomic<unsigned> clock{0};
        return clock;
    }

    void check()
    {
        if (mReferences <= 0)
        {
            std::lock_guard<std::mutex> guard(mMutex);
            ++mViolations;
        }
    }

    std::atomic<long> mReferences{1};
    mutable std::mutex mMutex;
    State mState = State::NEW;
    bool mCancelRequested = false;
    IRequestCallbackCancel* mCallback = nullptr;
    std::size_t mCompletions = 0;
    HRESULT mStatus = S_OK;
    SIZE_T mInformation = 0;
    bool mWithInformation = false;
    unsigned mOrder = 0;
    std::size_t mViolations = 0;
};

/// A cancel callback that runs a function for every cancelled request (the
/// driver's device completes it there). Not reference counted: it lives for
/// the test.
class FunctionCancelCallback : public IRequestCallbackCancel
{
public:
    explicit FunctionCancelCallback(std::function<void(IWDFIoRequest*)> onCancel)
        : mOnCancel(std::move(onCancel))
    {
    }
    virtual ~FunctionCancelCallback() = default;

    STDMETHODIMP QueryInterface(REFIID, void** object) override
    {
        if (object)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest* request) override { mOnCancel(request); }

private:
    std::function<void(IWDFIoRequest*)> mOnCancel;
};

} // namespace test
} // namespace trevalk
