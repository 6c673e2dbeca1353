// Moving files.
#pragma once

#include "wintypes.h"

#define MOVEFILE_REPLACE_EXISTING 0x00000001u

/// Renames a file or folder within its file system (a symbolic link is moved
/// itself). With MOVEFILE_REPLACE_EXISTING a file at the new name is
/// replaced; without, that gives ERROR_ALREADY_EXISTS. Other flags are not
/// supported (ERROR_INVALID_PARAMETER).
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
