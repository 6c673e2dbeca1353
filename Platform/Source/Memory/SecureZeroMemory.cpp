#include "winbase_mem.h"

#include <string.h>

PVOID SecureZeroMemory(PVOID ptr, SIZE_T count)
{
    // explicit_bzero is a store the optimiser keeps; it takes no null pointer,
    // which an empty container may hand in.
    if (count != 0)
        ::explicit_bzero(ptr, count);
    return ptr;
}
