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
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 0));
    ASSERT_TRUE(SetEvent(event.handle));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, INFINITE));
    ASSERT_TRUE(ResetEvent(event.handle));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 10));
}

TEST(EventTest, AutoResetReleasesOneWait)
{
    EventHandle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    ASSERT_NE(nullptr, event.handle);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event.handle, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event.handle, 0));
}

TEST(EventTest, SetFromAnotherThreadEndsAnEndlessWait)
{
    EventHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> set{false};
    std::thread setter([&] {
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

TEST(HandleTest, ClosedAndMadeUpHandlesAreInvalid)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));

    const HANDLE invalid[] = {event, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345)};
    for (HANDLE h : invalid)
    {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_EQ(static_cast<DWORD>(WAIT_FAILED), WaitForSingleObject(h, 0));
    }
}

TEST(HandleTest, NewHandlesNeverReuseAClosedValue)
{
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(first);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(first, second);
    // The stale value does not reach the new event.
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(second, 0));
    CloseHandle(second);
}

TEST(CreateFileTest, PathsThatNameNoDeviceAreNotFound)
{
    const char* paths[] = {"/etc/passwd", "\\\\.\\pipe\\nothing", "\\\\?\\BTHLEDevice#nonsense", ""};
    for (const char* path : paths)
    {
        SCOPED_TRACE(path);
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                    nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}
