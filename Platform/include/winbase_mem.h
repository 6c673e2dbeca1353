// Global memory blocks.
#pragma once

#include "wintypes.h"

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

/// A fixed block of bytes (zero-filled with GMEM_ZEROINIT); NULL with
/// ERROR_NOT_ENOUGH_MEMORY when none can be had.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
/// Releases a block; returns NULL on success.
HGLOBAL GlobalFree(HGLOBAL memory);

/// Overwrites count bytes at ptr with zeros in a way that the compiler does
/// not drop as dead stores, even right before the memory is freed: the one
/// wipe of every buffer that held a key, a PIN or a session-key text. Touches
/// exactly [ptr, ptr + count); count 0 touches nothing (ptr may then be NULL).
/// Returns ptr.
PVOID SecureZeroMemory(PVOID ptr, SIZE_T count);
