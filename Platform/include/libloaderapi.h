// Library entry point reasons and DisableThreadLibraryCalls.
#pragma once

#include "wintypes.h"

/// The reasons with which a library's DllMain is called.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/// TRUE for a module handle: the library asks for no thread attach and detach
/// calls. The framework host never makes them, so nothing else changes; FALSE
/// with ERROR_INVALID_HANDLE for a null handle.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
