/*
 * GlobalAlloc on malloc: zero bytes still get a one-byte block, GMEM_ZEROINIT clears it, and
 * failure gives null with ERROR_NOT_ENOUGH_MEMORY.
 */
#include "winbase_error.h"
#include "winbase_mem.h"
#include "winerror.h"

#include <cstdlib>
#include <cstring>

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & GMEM_ZEROINIT)
        std::memset(memory, 0, bytes == 0 ? 1 : bytes);
    return memory;
}

HGLOBAL GlobalFree(HGLOBAL memory)
{
    std::free(memory);
    return nullptr;
}
