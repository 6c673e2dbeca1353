// CreateFileA on device paths and log files, and the calls on files and folders.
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

#define FILE_APPEND_DATA 0x00000004u

#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define MAX_PATH 260

/// 100-nanosecond intervals since 1 January 1601 (UTC).
typedef struct _FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef union _LARGE_INTEGER
{
    struct
    {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _WIN32_FIND_DATAA
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

/// Opens a device by its path, or an ordinary file for appending. The kinds of path understood are listed in
/// Platform/README.md (BLE GATT service interfaces of the simulated bus, and
/// the client end of a named pipe, "\\.\pipe\NAME": ERROR_PIPE_BUSY when
/// every instance has a client, ERROR_FILE_NOT_FOUND when none is offered).
/// INVALID_HANDLE_VALUE on failure, with ERROR_FILE_NOT_FOUND for a path that
/// names no device and ERROR_INVALID_PARAMETER for a creation disposition that a
/// device does not take.
///
/// Ordinary files are opened only with dwDesiredAccess FILE_APPEND_DATA (every
/// write goes to the end), with CREATE_NEW or OPEN_ALWAYS; a file made here
/// gets mode 0640 (before the umask). FILE_FLAG_OPEN_REPARSE_POINT: a
/// symbolic link as the path's last part is not followed
/// (ERROR_CANT_RESOLVE_FILENAME). Anything there that is not a plain file
/// (a folder, a FIFO) gives ERROR_ACCESS_DENIED; the open never blocks.
/// CREATE_NEW gives ERROR_FILE_EXISTS when something is there. Any other
/// access on an ordinary path gives ERROR_FILE_NOT_FOUND.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

/// Reads at most nNumberOfBytesToRead bytes from a named pipe handle. On a
/// handle without FILE_FLAG_OVERLAPPED it blocks until data arrives and gives
/// TRUE with what arrived; an OVERLAPPED record there only carries the event,
/// which is signalled at the end. On an overlapped handle (server instance or
/// client end) with lpOverlapped it gives TRUE when data was waiting, else
/// FALSE with ERROR_IO_PENDING, and the event is signalled when data arrived
/// or the read failed. Failures: ERROR_BROKEN_PIPE (the peer closed its end),
/// ERROR_PIPE_LISTENING (no client yet), ERROR_PIPE_NOT_CONNECTED (the client
/// was dropped), ERROR_INVALID_HANDLE (not a pipe). A read that blocks, or is
/// pending, when another thread disconnects the client or closes the handle
/// ends with ERROR_PIPE_NOT_CONNECTED or ERROR_OPERATION_ABORTED.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);

/// Writes all bytes to a named pipe handle. Without lpOverlapped, or on a
/// handle without FILE_FLAG_OVERLAPPED, it returns when the system has taken
/// them (a record, when given, completes at once and its event is
/// signalled); one that waits for room when another thread disconnects the
/// client or closes the handle ends with FALSE, 0 bytes written and
/// ERROR_PIPE_NOT_CONNECTED or ERROR_OPERATION_ABORTED, and sends no byte
/// more. With lpOverlapped on an overlapped handle it writes as to a
/// pipe without buffer: FALSE with ERROR_IO_PENDING until the peer has read
/// every byte, then the event is signalled; the write ends with
/// ERROR_NO_DATA instead when the peer closes its end before it has read
/// every byte (however many it read), and CancelIoEx ends it with
/// ERROR_OPERATION_ABORTED. FALSE with ERROR_NO_DATA when the peer has
/// closed its end, ERROR_PIPE_LISTENING / ERROR_PIPE_NOT_CONNECTED on an
/// instance without a client, ERROR_INVALID_HANDLE for a handle that is
/// neither a pipe nor an ordinary file. On an ordinary file it appends all bytes (no
/// overlapped record), FALSE with the write's error (ERROR_DISK_FULL, ...).
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

/// The size of an ordinary file opened by CreateFileA.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);

/// The times of an ordinary file opened by CreateFileA (each pointer may be
/// NULL). The creation time is 0 when the file system does not record it.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);

/// The attributes of what is at the path, without following a symbolic link
/// (a link gives FILE_ATTRIBUTE_REPARSE_POINT); INVALID_FILE_ATTRIBUTES when
/// nothing is there.
DWORD GetFileAttributesA(LPCSTR lpFileName);

/// Removes a file (a symbolic link itself, never its target).
BOOL DeleteFileA(LPCSTR lpFileName);

/// The first entry of a folder whose name matches the pattern's last part
/// ("*" any characters, "?" one; no other character is special; "." and ".."
/// are entries too); the folder is the pattern's part before its last "/", or
/// the current one. INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no
/// entry matches, ERROR_PATH_NOT_FOUND when the folder cannot be read. The
/// entries are those of the moment of the call; close the handle with FindClose.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
/// The next matching entry; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

/// On a named pipe: TRUE once the peer has read every byte written so far,
/// FALSE with ERROR_BROKEN_PIPE when the peer closed its end before that;
/// without a bound, as on Windows (a peer that never reads and keeps its end
/// open holds it), but another thread that disconnects the client or closes
/// the handle ends it with FALSE and ERROR_PIPE_NOT_CONNECTED or
/// ERROR_OPERATION_ABORTED. TRUE on an instance without a client. FALSE with
/// ERROR_INVALID_HANDLE for a handle that is not a pipe.
BOOL FlushFileBuffers(HANDLE hFile);
