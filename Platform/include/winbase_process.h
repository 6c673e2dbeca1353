// Threads, the program's module and the user name.
#pragma once

#include "winbase_sync.h"
#include "wintypes.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u

/// Starts a thread running start(parameter). The handle is signalled when the
/// thread has ended; close it with CloseHandle (the thread runs on). Stack
/// sizes are not used; CREATE_SUSPENDED is not supported (NULL,
/// ERROR_NOT_SUPPORTED). *threadId (if given) receives the thread's id.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
/// The thread's result, or STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

/// The id of the calling process.
DWORD GetCurrentProcessId();

/// NULL gives the program's module, the instance handle that WinMain gets and
/// that the resource calls take; any other name gives NULL with
/// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);
/// The path of the program's file (module NULL or the program's module):
/// at most size - 1 bytes and a terminator; returns the bytes copied, or size
/// with ERROR_INSUFFICIENT_BUFFER when the path was cut; 0 with
/// ERROR_MOD_NOT_FOUND for another module.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

/// The name of the user that the process runs as (its effective user id).
/// *size is the buffer's size in bytes; on success the name's length with
/// its terminator; FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

/// The entry point of a Windows GUI program. A program that links
/// trevalk_winmain gets a main() that calls it with the program's module, no
/// previous instance, the arguments joined by blanks and SW_SHOWDEFAULT, and
/// returns its result.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
