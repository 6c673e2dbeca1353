/*
 * Checks only the handle: a non-null module succeeds with no effect, and null fails with
 * ERROR_INVALID_HANDLE.
 */
#include "libloaderapi.h"

#include "windows.h"

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule)
{
    if (hLibModule == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
