// Last-error code, system message texts, Sleep, tick count and thread ids.
#pragma once

#include "wintypes.h"

/// The calling thread's last-error code (thread-local, 0 at thread start).
DWORD GetLastError();
void SetLastError(DWORD errorCode);

/// Suspends the calling thread for the given milliseconds (0 yields).
void Sleep(DWORD milliseconds);
/// Milliseconds since an arbitrary start, from a monotonic clock; wraps at 2^32.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
/// The operating system's id of the calling thread.
DWORD GetCurrentThreadId();
