// Overlapped I/O: the OVERLAPPED record, GetOverlappedResult and CancelIoEx.
#pragma once

#include "wintypes.h"

/// The record of one overlapped operation. The layer keeps the operation's
/// state in Internal (STATUS_PENDING while it runs, then the Win32 error code
/// it ended with, 0 for success) and the number of bytes it moved in
/// InternalHigh; callers read them through GetOverlappedResult. hEvent, when
/// not NULL, is reset when the operation starts and signalled when it ends.
typedef struct _OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/// The outcome of an overlapped operation on hFile. With bWait TRUE it waits
/// until the operation has ended; with FALSE a running operation gives FALSE
/// with ERROR_IO_INCOMPLETE. TRUE with the byte count when it succeeded;
/// FALSE with the operation's error code otherwise (ERROR_OPERATION_ABORTED
/// for a cancelled one).
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);

/// Asks the running overlapped operation of hFile that uses lpOverlapped (all
/// of its operations for NULL) to end; it ends with ERROR_OPERATION_ABORTED
/// unless it completed first. Does not wait. FALSE with ERROR_NOT_FOUND when
/// no such operation runs, ERROR_INVALID_HANDLE for a handle without
/// overlapped operations.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
