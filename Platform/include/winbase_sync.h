// Handles, events and waits.
#pragma once

#include "wintypes.h"

typedef struct _SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/// Closes a handle that a Create* call returned. FALSE with ERROR_INVALID_HANDLE
/// for a handle that is not open (or was closed already) and for handles that
/// have a release call of their own.
BOOL CloseHandle(HANDLE hObject);

/// Creates an unnamed event, manual-reset or auto-reset. Security attributes are
/// accepted and ignored. A name is not supported (NULL, ERROR_NOT_SUPPORTED).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
/// Signals the event: a manual-reset event stays signalled until ResetEvent; an
/// auto-reset event releases one waiter and resets itself.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

/// Waits until the object is signalled or the time (milliseconds, INFINITE for
/// none) runs out: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with
/// ERROR_INVALID_HANDLE for a handle that cannot be waited on.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

/// A named mutex exists across processes for as long as any handle of it is
/// open; the name lives in the namespace of the user's session (see
/// Platform/README.md). Returns a handle, with the last error
/// ERROR_ALREADY_EXISTS when the mutex existed (then initialOwner is not
/// applied), else ERROR_SUCCESS; NULL with the error when its lock file
/// cannot be made. Ownership (initialOwner, WaitForSingleObject,
/// ReleaseMutex) is recursive per thread and kept within the process. An
/// unnamed mutex (NULL name) is a mutex of the process.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
/// Gives up one level of the calling thread's ownership; FALSE with
/// ERROR_NOT_OWNER when the thread does not own it.
BOOL ReleaseMutex(HANDLE hMutex);
