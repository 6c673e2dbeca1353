/*
 * Thread basics on POSIX: a thread-local last error, sleeping, monotonic tick counts, and process
 * and thread ids.
 */
#include "windows.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace
{
// Each thread starts at ERROR_SUCCESS and sees only its own value.
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError()
{
    return tLastError;
}

void SetLastError(DWORD errorCode)
{
    tLastError = errorCode;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0)
    {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal makes nanosleep return EINTR with the time left in remaining, so the loop sleeps
    // only for the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

ULONGLONG GetTickCount64()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec / 1000000L);
}

DWORD GetTickCount()
{
    // Truncated to 32 bits, so the count wraps after about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId()
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}
