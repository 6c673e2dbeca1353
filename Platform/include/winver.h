// Version resources of files: the product and file versions that a program or
// a driver library of our own build carries (see uiresource.h,
// TREVALK_VERSION_RESOURCE, for how a file gets one).
#pragma once

#include "windef_ui.h"

/// The size of the file's version resource in bytes, 0 when the file cannot be
/// found (ERROR_FILE_NOT_FOUND) or has none (ERROR_RESOURCE_TYPE_NOT_FOUND).
/// A name without a '/' is searched as a module is: the folder of the running
/// program, the current folder, then each folder of $TREVALK_MODULE_PATH
/// (colon-separated); "name.dll" is also found as "libname.so" and "name.so".
/// *handle (if given) is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
/// Copies the version resource into data; FALSE with the errors of
/// GetFileVersionInfoSizeA, or ERROR_INSUFFICIENT_BUFFER when size is smaller
/// than the resource. handle is not used.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data);
/// Finds a value in a block from GetFileVersionInfoA by its path, for example
/// "\StringFileInfo\040904b0\ProductVersion" (matched without regard to case).
/// TRUE with *buffer pointing into block and *length the value's length in
/// characters including its terminator; FALSE with *length 0 when the block
/// holds no such value.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length);
