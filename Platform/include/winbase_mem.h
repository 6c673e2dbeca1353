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

/// Fills the bytes with zeros through volatile writes, which the compiler does
/// not drop as dead stores: for buffers that held a secret. Returns ptr.
inline PVOID SecureZeroMemory(PVOID ptr, SIZE_T count)
{
    volatile BYTE* bytes = static_cast<volatile BYTE*>(ptr);
    while (count-- != 0)
        *bytes++ = 0;
    return ptr;
}
