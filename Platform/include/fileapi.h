// CreateFileA on device paths.
#pragma once

#include "wintypes.h"
#include "winbase_sync.h"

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
/// Platform/README.md (BLE GATT service interfaces of the simulated bus).
/// INVALID_HANDLE_VALUE on failure, with ERROR_FILE_NOT_FOUND for a path that
/// names no device and ERROR_INVALID_PARAMETER for a creation disposition that a
/// device does not take.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
