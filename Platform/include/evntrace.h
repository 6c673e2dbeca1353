// Software trace provider registration (the classic trace GUID calls).
//
// There are no trace sessions here: registration succeeds and is remembered
// only as a handle, the provider's control callback is never called, and the
// session queries answer as for a provider that no session has enabled.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef ULONGLONG TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;
typedef const GUID* LPCGUID;

enum WMIDPREQUESTCODE
{
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
};

/// The provider's control callback: enable and disable requests of sessions.
typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize,
                                    PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION
{
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

/// Registers a provider: ERROR_SUCCESS and a non-zero handle in
/// *RegistrationHandle; ERROR_INVALID_PARAMETER without a callback, control
/// GUID or handle pointer.
ULONG WINAPI RegisterTraceGuidsA(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                 ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCSTR MofImagePath,
                                 LPCSTR MofResourceName, PTRACEHANDLE RegistrationHandle);
/// Ends a registration: ERROR_SUCCESS for a handle of RegisterTraceGuidsA,
/// ERROR_INVALID_PARAMETER for any other (a second call included).
ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
/// The session handle of an enable request's buffer. No session exists, so
/// every buffer gives INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE.
TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
/// The level and flags a session enabled the provider with: 0 (not enabled),
/// with ERROR_INVALID_HANDLE.
UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE SessionHandle);
ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE SessionHandle);
