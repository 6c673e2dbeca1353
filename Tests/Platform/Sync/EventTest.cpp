/*
 * Checks the event objects of the Windows layer. Manual-reset events stay signalled until
 * ResetEvent, and auto-reset events let one wait through and then clear themselves. A SetEvent
 * from another thread ends an INFINITE wait, and named events are refused with
 * ERROR_NOT_SUPPORTED. EventHandle closes each handle when its test ends, even after a failed
 * assertion.
 */
#include "windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
struct EventHandle
{
    explicit EventHandle(HANDLE h) : handle(h) {}
    ~EventHandle()
    {
        // A failed CreateEventA gives a null handle, which is not passed to CloseHandle.
        if (handle != nullptr)
            CloseHandle(handle);
    }
    HANDLE handle;
};
} // namespace

TEST(EventTest, ManualResetStaysSignalledUntilReset)
{
    EventHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(nullptr, event.handle);
    // A new event created with initial state FALSE is unsignalled, so a zero wait returns at once
    // with WAIT_TIMEOUT.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 0));
    ASSERT_TRUE(SetEvent(event.handle));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, 0));
    // Waiting does not consume a manual-reset signal, so even an endless wait returns immediately
    // here.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, INFINITE));
    ASSERT_TRUE(ResetEvent(event.handle));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 10));
}

TEST(EventTest, AutoResetReleasesOneWait)
{
    // This event is auto-reset and starts signalled. The first wait takes the signal, and the
    // second finds it gone.
    EventHandle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    ASSERT_NE(nullptr, event.handle);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 0));
}

TEST(EventTest, SetFromAnotherThreadEndsAnEndlessWait)
{
    EventHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> set{false};
    std::thread setter(
        [&]
        {
            // The flag is set before SetEvent, so when the wait returns it proves the main thread
            // resumed only after the setter ran.
            set = true;
            SetEvent(event.handle);
        });
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, INFINITE));
    EXPECT_TRUE(set);
    setter.join();
}

TEST(EventTest, NamedEventsAreRefused)
{
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, "Global\\name"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}
