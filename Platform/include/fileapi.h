// CreateFileA on device paths.
#pragma once

#include "ioapiset.h"
#include "winbase_sync.h"
#include "wintypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

/// Opens a device by its path. The kinds of path understood are listed in
/// Platform/README.md (BLE GATT service interfaces of the simulated bus, and
/// the client end of a named pipe, "\\.\pipe\NAME": ERROR_PIPE_BUSY when
/// every instance has a client, ERROR_FILE_NOT_FOUND when none is offered).
/// INVALID_HANDLE_VALUE on failure, with ERROR_FILE_NOT_FOUND for a path that
/// names no device and ERROR_INVALID_PARAMETER for a creation disposition that a
/// device does not take.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

/// Reads at most nNumberOfBytesToRead bytes from a named pipe handle. On a
/// client handle (synchronous) it blocks until data arrives and gives TRUE
/// with what arrived; an OVERLAPPED record there only carries the event,
/// which is signalled at the end. On an overlapped server instance with
/// lpOverlapped it gives TRUE when data was waiting, else FALSE with
/// ERROR_IO_PENDING, and the event is signalled when data arrived or the read
/// failed. Failures: ERROR_BROKEN_PIPE (the peer closed its end),
/// ERROR_PIPE_LISTENING (no client yet), ERROR_PIPE_NOT_CONNECTED (the client
/// was dropped), ERROR_INVALID_HANDLE (not a pipe).
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);

/// Writes all bytes to a named pipe handle and returns when the system has
/// taken them (an overlapped record, when given, completes at once and its
/// event is signalled). FALSE with ERROR_NO_DATA when the peer has closed its
/// end, ERROR_PIPE_LISTENING / ERROR_PIPE_NOT_CONNECTED on an instance
/// without a client, ERROR_INVALID_HANDLE for a handle that is not a pipe.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

/// On a named pipe: returns once the peer has read every byte written so far,
/// or has gone. FALSE with ERROR_INVALID_HANDLE for a handle that is not a pipe.
BOOL FlushFileBuffers(HANDLE hFile);
