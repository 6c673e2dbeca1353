/*
 * Accepts trace provider registrations without tracing anything. Each registration gets a new
 * number from a counter and is kept in a set, so it can be unregistered once. The logger-handle,
 * level and flag queries report ERROR_INVALID_HANDLE, with level and flags 0.
 */
#include "evntrace.h"

#include "windows.h"

#include <atomic>
#include <mutex>
#include <set>

namespace
{
std::mutex registrationsLock;
std::set<TRACEHANDLE> registrations;
// The counter starts at 1, so 0 is never handed out.
std::atomic<TRACEHANDLE> nextHandle{1};
} // namespace

ULONG WINAPI RegisterTraceGuidsA(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                 ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCSTR MofImagePath,
                                 LPCSTR MofResourceName, PTRACEHANDLE RegistrationHandle)
{
    (void)RequestContext;
    (void)MofImagePath;
    (void)MofResourceName;
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        (GuidCount != 0 && TraceGuidReg == nullptr))
        return ERROR_INVALID_PARAMETER;
    // The counter is atomic, so it is read outside the lock. Every GUID registration in one call
    // shares the same handle.
    const TRACEHANDLE handle = nextHandle++;
    for (ULONG i = 0; i < GuidCount; ++i)
        TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
    std::lock_guard<std::mutex> guard(registrationsLock);
    registrations.insert(handle);
    *RegistrationHandle = handle;
    return ERROR_SUCCESS;
}

ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle)
{
    std::lock_guard<std::mutex> guard(registrationsLock);
    // A second unregister of the same handle fails, and so does a handle that was never issued.
    return registrations.erase(RegistrationHandle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer)
{
    (void)Buffer;
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE));
}

UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE SessionHandle)
{
    (void)SessionHandle;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE SessionHandle)
{
    (void)SessionHandle;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}
