// A scripted smart-card service for one test: one reader whose card a test
// inserts, uses and removes, installed as the process's PC/SC backend for the
// object's lifetime. Waits behave as the service's do: an unaware caller gets
// the state at once; otherwise the call returns when the reader's state (with
// its event count in the high word) differs from the caller's current state.
#pragma once

#include "SmartCardSeam.h"
#include "winscard.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class ScriptedSmartCard
{
public:
    explicit ScriptedSmartCard(std::string readerName)
        : mReader(std::make_shared<Reader>(std::move(readerName)))
    {
        trevalk::platform::setSmartCardBackend(mReader);
    }
    /// Restores pcsc-lite and lets every waiting call return SCARD_E_CANCELLED.
    ~ScriptedSmartCard()
    {
        trevalk::platform::setSmartCardBackend(nullptr);
        mReader->update([](Reader& r) { r.mReleased = true; });
    }
    ScriptedSmartCard(const ScriptedSmartCard&) = delete;
    ScriptedSmartCard& operator=(const ScriptedSmartCard&) = delete;

    /// The reader's state bits (SCARD_STATE_EMPTY, _PRESENT, _INUSE, ...); each
    /// change counts one event.
    void setState(DWORD state)
    {
        mReader->update(
            [state](Reader& r)
            {
                r.mState = state;
                ++r.mEvents;
            });
    }
    /// SCardEstablishContext fails with SCARD_E_NO_SERVICE.
    void stopService()
    {
        mReader->update([](Reader& r) { r.mServiceRunning = false; });
    }
    /// The next count status calls fail with SCARD_E_NO_SERVICE.
    void failStatusCalls(int count)
    {
        mReader->update([count](Reader& r) { r.mFailures = count; });
    }
    /// Status calls wait inside the service without an answer, as a busy
    /// service keeps them, until releaseStatusCalls (or the object's end,
    /// SCARD_E_CANCELLED); then each goes on as it would have.
    void holdStatusCalls()
    {
        mReader->update([](Reader& r) { r.mHeld = true; });
    }
    void releaseStatusCalls()
    {
        mReader->update([](Reader& r) { r.mHeld = false; });
    }
    int statusCalls() const
    {
        return mReader->get([](const Reader& r) { return r.mStatusCalls; });
    }
    int openContexts() const
    {
        return mReader->get([](const Reader& r) { return r.mOpenContexts; });
    }
    /// How many status calls wait inside the service now.
    int waitingCalls() const
    {
        return mReader->get([](const Reader& r) { return r.mWaiting; });
    }

private:
    class Reader : public trevalk::platform::SmartCardBackend
    {
    public:
        explicit Reader(std::string name) : mName(std::move(name)) {}

        LONG establishContext(DWORD, SCARDCONTEXT* context) override
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (!mServiceRunning)
                return SCARD_E_NO_SERVICE;
            ++mOpenContexts;
            *context = ++mLastContext;
            return SCARD_S_SUCCESS;
        }

        LONG getStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATEA* states, DWORD count) override
        {
            std::unique_lock<std::mutex> lock(mLock);
            ++mStatusCalls;
            if (mHeld)
            {
                ++mWaiting;
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return mReleased || !mHeld; });
                --mWaiting;
                mChanged.notify_all();
                if (mReleased)
                    return SCARD_E_CANCELLED;
            }
            if (mFailures > 0)
            {
                --mFailures;
                return SCARD_E_NO_SERVICE;
            }
            if (count != 1 || mName != states[0].szReader)
            {
                if (count > 0)
                    states[0].dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
                return SCARD_E_UNKNOWN_READER;
            }
            const DWORD current = states[0].dwCurrentState & ~SCARD_STATE_CHANGED;
            auto changed = [&]
            { return mReleased || current == SCARD_STATE_UNAWARE || eventState() != current; };
            ++mWaiting;
            mChanged.notify_all();
            bool done = true;
            if (timeout == INFINITE)
                mChanged.wait(lock, changed);
            else
                done = mChanged.wait_for(lock, std::chrono::milliseconds(timeout), changed);
            --mWaiting;
            mChanged.notify_all();
            if (mReleased)
                return SCARD_E_CANCELLED;
            if (!done)
                return SCARD_E_TIMEOUT;
            states[0].dwEventState = eventState() | SCARD_STATE_CHANGED;
            return SCARD_S_SUCCESS;
        }

        LONG releaseContext(SCARDCONTEXT) override
        {
            std::lock_guard<std::mutex> guard(mLock);
            --mOpenContexts;
            return SCARD_S_SUCCESS;
        }

        template <class F> void update(F change)
        {
            std::lock_guard<std::mutex> guard(mLock);
            change(*this);
            mChanged.notify_all();
        }
        template <class F> int get(F read) const
        {
            std::lock_guard<std::mutex> guard(mLock);
            return read(*this);
        }

        const std::string mName;
        DWORD mState = SCARD_STATE_EMPTY;
        DWORD mEvents = 0;
        bool mServiceRunning = true;
        bool mReleased = false;
        bool mHeld = false;
        int mFailures = 0;
        int mStatusCalls = 0;
        int mOpenContexts = 0;
        int mWaiting = 0;
        SCARDCONTEXT mLastContext = 0;

    private:
        DWORD eventState() const { return mState | ((mEvents & 0xFFFFu) << 16); }

        mutable std::mutex mLock;
        std::condition_variable mChanged;
    };

    std::shared_ptr<Reader> mReader;
};
