#include "windows.h"

#include <cstdlib>

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // malloc(0) may give NULL; Windows gives a valid block for zero bytes.
    const SIZE_T size = bytes == 0 ? 1 : bytes;
    void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
    if (memory == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
