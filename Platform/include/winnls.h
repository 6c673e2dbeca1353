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

// The UI language of a thread, which picks the string table that LoadStringA
// reads.
typedef WORD LANGID;
#define LANG_GERMAN 0x07
#ifndef LANG_ENGLISH
#define LANG_ENGLISH 0x09
#endif
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)

/// The calling thread's UI language: the last SetThreadUILanguage on the
/// thread, else the process's, taken from the locale of the environment
/// (LC_ALL, else LC_MESSAGES, else LANG): German for "de*" (0x0407, 0x0807
/// for de_CH, 0x0C07 for de_AT), English (0x0409) for every other.
LANGID GetThreadUILanguage();
/// Sets the calling thread's UI language (0 resets it to the process's);
/// returns the language now in effect.
LANGID SetThreadUILanguage(LANGID language);
