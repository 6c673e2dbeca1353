// Last-error code, system message texts, local memory, Sleep, tick count and thread ids.
#pragma once

#include "wintypes.h"

#include <cstdarg>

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

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(primary, sub) ((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary))
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)

/// Set by FormatMessageA when it has no text for a code.
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

/// The English text of a system error code, as Windows gives it with
/// FORMAT_MESSAGE_FROM_SYSTEM: Win32 error codes, HRESULTs (those of facility
/// Win32 by their Win32 code) and the NTSTATUS values of winerror.h. The
/// text ends with "\r\n"; with a maximum width in the low byte of flags
/// (FORMAT_MESSAGE_MAX_WIDTH_MASK) line breaks become spaces, so it ends
/// with a space. With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is taken as a
/// pointer to an LPSTR that receives a LocalAlloc buffer (free it with
/// LocalFree); else the text and its terminator must fit size characters.
/// Returns the number of characters stored, without the terminator. 0 on
/// failure with the last error set: ERROR_MR_MID_NOT_FOUND for 0 and for
/// codes without a text, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER
/// (no FORMAT_MESSAGE_FROM_SYSTEM, a message source, or no buffer). The
/// language is not looked at (English only); inserts are not expanded.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/// Allocates bytes of fixed memory (zero-filled with LMEM_ZEROINIT); NULL
/// with ERROR_NOT_ENOUGH_MEMORY when it fails. Every buffer that the layer
/// hands out for LocalFree comes from here.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
/// Frees memory from LocalAlloc (NULL is accepted); returns NULL.
HLOCAL LocalFree(HLOCAL memory);
