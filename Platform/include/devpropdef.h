// Device property keys and types.
#pragma once

#include "wintypes.h"

typedef ULONG DEVPROPTYPE;
typedef DEVPROPTYPE* PDEVPROPTYPE;
typedef GUID DEVPROPGUID;
typedef ULONG DEVPROPID;

// Two keys are equal only when both the GUID and the pid match, as operator== below checks.
struct DEVPROPKEY
{
    DEVPROPGUID fmtid;
    DEVPROPID pid;
};

inline bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b)
{
    return a.fmtid == b.fmtid && a.pid == b.pid;
}

#define DEVPROP_TYPE_EMPTY 0x00000000u
#define DEVPROP_TYPE_UINT32 0x00000007u
#define DEVPROP_TYPE_STRING 0x00000012u
#define DEVPROP_TYPEMOD_LIST 0x00002000u
// The list modifier ORed onto the string type, 0x0012 | 0x2000 = 0x2012: a list of strings.
#define DEVPROP_TYPE_STRING_LIST (DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST)
