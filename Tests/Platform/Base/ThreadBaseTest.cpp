/*
 * Checks the platform layer's thread calls: the last error and the thread id are kept per thread,
 * Sleep waits at least its full time, and HRESULT_FROM_WIN32 maps Win32 codes to failing HRESULTs.
 */
#include "windows.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastErrorTest, IsKeptPerThread)
{
    SetLastError(ERROR_MORE_DATA);
    // A sentinel that the other thread must overwrite, so the check cannot pass if the lambda
    // never runs.
    DWORD seenByOther = 12345;
    std::thread other(
        [&]
        {
            seenByOther = GetLastError();
            SetLastError(ERROR_NOT_FOUND);
        });
    other.join();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), seenByOther);
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
}

TEST(ThreadIdTest, DiffersBetweenThreads)
{
    const DWORD mine = GetCurrentThreadId();
    DWORD theirs = mine;
    std::thread other([&] { theirs = GetCurrentThreadId(); });
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine, GetCurrentThreadId());
}

TEST(SleepTest, WaitsAtLeastTheGivenTime)
{
    const ULONGLONG start = GetTickCount64();
    Sleep(20);
    EXPECT_GE(GetTickCount64() - start, 20u);
}

TEST(HresultTest, FromWin32)
{
    // Each code goes into the low 16 bits under facility 7 with the failure bit set:
    // ERROR_MORE_DATA, 234 or 0xEA, becomes 0x800700EA.
    EXPECT_EQ(static_cast<HRESULT>(0x800700EA), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(static_cast<HRESULT>(0x80070490), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(static_cast<HRESULT>(0x80070032), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(static_cast<HRESULT>(0x800704C7), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
}
