// COM task memory and the text form of CLSIDs.
#pragma once

#include "wintypes.h"

/// Writes the GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) into a
/// new string that the caller releases with CoTaskMemFree. E_INVALIDARG without
/// an out pointer, E_OUTOFMEMORY when no memory is left.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);

LPVOID CoTaskMemAlloc(SIZE_T cb);
/// Releases memory from CoTaskMemAlloc (or a call that allocates with it); NULL is ignored.
void CoTaskMemFree(LPVOID pv);
