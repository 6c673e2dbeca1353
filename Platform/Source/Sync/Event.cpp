// Events: manual-reset and auto-reset, unnamed, within the process.
#include "../Handle/KernelObject.h"

#include "windows.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace trevalk
{
namespace platform
{

namespace
{
class Event : public KernelObject
{
public:
    Event(bool manualReset, bool signalled) : mManualReset(manualReset), mSignalled(signalled) {}

    void set()
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mSignalled = true;
        }
        // Woken after the lock is let go, so a waiter does not wake only to
        // wait for the lock. The caller holds the event for the whole call.
        if (mManualReset)
            mChanged.notify_all();
        else
            mChanged.notify_one();
    }

    void reset()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSignalled = false;
    }

    DWORD wait(DWORD milliseconds) override
    {
        std::unique_lock<std::mutex> lock(mLock);
        auto signalled = [this] { return mSignalled; };
        if (milliseconds == INFINITE)
            mChanged.wait(lock, signalled);
        else if (!mChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled))
            return WAIT_TIMEOUT;
        if (!mManualReset)
            mSignalled = false;
        return WAIT_OBJECT_0;
    }

private:
    const bool mManualReset;
    bool mSignalled;
    std::mutex mLock;
    std::condition_variable mChanged;
};

std::shared_ptr<Event> findEvent(HANDLE handle)
{
    std::shared_ptr<Event> event = findHandleAs<Event>(handle);
    if (!event)
        SetLastError(ERROR_INVALID_HANDLE);
    return event;
}
} // namespace

} // namespace platform
} // namespace trevalk

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    // Named events are shared between processes on Windows; nothing here needs one.
    if (lpName != nullptr)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try
    {
        HANDLE handle = trevalk::platform::insertHandle(
            std::make_shared<trevalk::platform::Event>(bManualReset != FALSE, bInitialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL SetEvent(HANDLE hEvent)
{
    auto event = trevalk::platform::findEvent(hEvent);
    if (!event)
        return FALSE;
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    auto event = trevalk::platform::findEvent(hEvent);
    if (!event)
        return FALSE;
    event->reset();
    return TRUE;
}
