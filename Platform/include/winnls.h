// Code-page conversion between UTF-16 and 8-bit text. The ANSI code page of
// this layer is UTF-8.
#pragma once

#include "wintypes.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001

/// As on Windows: with cbMultiByte 0 returns the bytes needed; cchWideChar -1
/// converts up to and including the terminating NUL. Returns 0 with
/// ERROR_INSUFFICIENT_BUFFER when the output is too small, ERROR_INVALID_PARAMETER
/// for bad arguments. Unpaired surrogates become U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int cchWideChar, LPSTR multiByteText,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar);
/// The reverse conversion; invalid UTF-8 sequences become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteText, int cbMultiByte, LPWSTR wideText,
                        int cchWideChar);
