// The handle table, seen through the calls that every kind of handle shares.
#include "windows.h"

#include <gtest/gtest.h>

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
