// The driver library's module: its entry point, the exported class-object
// entry with the framework version record, the object map with the one
// driver class, the registration of the software trace provider and the
// library's version resource (which the tray program's Info dialog shows).
#include "CMyDriver.h"
#include "Configurator.h"
#include "Foundation/StringFunctions.h"

#include "atlbase.h"
#include "atlcom.h"
#include "evntrace.h"
#include "libloaderapi.h"
#include "uiresource.h"
#include "wudfddi.h"

#include <trevalk/Log.h>

using trevalk::windows::pcsc::CMyDriver;
using trevalk::windows::pcsc::Configurator;

/// The library's module: its object map holds the one driver class.
class CMyDriverModule : public CAtlDllModuleT<CMyDriverModule>
{
};

CMyDriverModule _AtlModule;

OBJECT_ENTRY_AUTO(CLSID_VirtualSCReaderDriver, CMyDriver)

namespace
{
// {BBEB8E23-E2C5-4ED7-A8DA-30D95727FD39}
const GUID kTraceControlGuid = {0xBBEB8E23, 0xE2C5, 0x4ED7, {0xA8, 0xDA, 0x30, 0xD9, 0x57, 0x27, 0xFD, 0x39}};
HMODULE moduleHandle = nullptr;

/// The trace provider's registration and what a trace session enabled.
struct TraceControl
{
    TRACEHANDLE registration = 0;
    TRACEHANDLE sessionLogger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
} traceControl;

/// Records the session's logger handle, level and flags when tracing is
/// enabled and clears them when it is disabled; ERROR_INVALID_PARAMETER for
/// any other request.
ULONG WINAPI traceControlCallback(WMIDPREQUESTCODE requestCode, PVOID, ULONG*, PVOID buffer)
{
    switch (requestCode)
    {
    case WMI_ENABLE_EVENTS:
        traceControl.sessionLogger = GetTraceLoggerHandle(buffer);
        traceControl.level = GetTraceEnableLevel(traceControl.sessionLogger);
        traceControl.flags = GetTraceEnableFlags(traceControl.sessionLogger);
        return ERROR_SUCCESS;
    case WMI_DISABLE_EVENTS:
        traceControl.sessionLogger = 0;
        traceControl.level = 0;
        traceControl.flags = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void registerTracing()
{
    TRACE_GUID_REGISTRATION control = {&kTraceControlGuid, nullptr};
    RegisterTraceGuidsA(&traceControlCallback, nullptr, &kTraceControlGuid, 1, &control, nullptr, nullptr,
                        &traceControl.registration);
}

void unregisterTracing()
{
    if (traceControl.registration == 0)
        return;
    UnregisterTraceGuids(traceControl.registration);
    traceControl.registration = 0;
}

std::string reasonText(DWORD reason)
{
    return "0x" + trevalk::encodeHexNumber(reason, 1, trevalk::HexCase::Lower);
}

/// DllMain's own work for the reason (see DllMain).
void handleReason(DWORD dwReason, HINSTANCE hInstance)
{
    Configurator& configurator = Configurator::instance();
    if (!configurator.isInitialized())
        configurator.initialize();
    const trevalk::Logger logger("trevalk.pcsc.KW7R");
    TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "reason code: " + reasonText(dwReason));
    switch (dwReason)
    {
    case DLL_PROCESS_ATTACH:
        TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "DLL_PROCESS_ATTACH");
        registerTracing();
        moduleHandle = hInstance;
        DisableThreadLibraryCalls(moduleHandle);
        break;
    case DLL_PROCESS_DETACH:
        TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "DLL_PROCESS_DETACH");
        unregisterTracing();
        break;
    case DLL_THREAD_ATTACH:
        TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "DLL_THREAD_ATTACH");
        break;
    case DLL_THREAD_DETACH:
        TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "DLL_THREAD_DETACH");
        break;
    default:
        TREVALK_LOG(logger, trevalk::Logger::PRIO_DEBUG, "unknown reason");
        break;
    }
}
} // namespace

extern "C" const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 9};

/// Configures logging from the registry on its first call (the process
/// attach, before any other thread of the driver exists); registers the trace
/// provider at process attach and unregisters it at process detach. The
/// module's answer for the reason: TRUE.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    try
    {
        handleReason(dwReason, hInstance);
    }
    catch (...)
    {
        // Neither logging nor tracing decides the loader's answer.
    }
    return _AtlModule.DllMain(dwReason, lpReserved);
}

/// The class factory of CLSID_VirtualSCReaderDriver; CLASS_E_CLASSNOTAVAILABLE
/// for any other class.
extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

TREVALK_VERSION_RESOURCE(
    TREVALK_VERSION_STRING("040904b0", "CompanyName", "trevalk")
        TREVALK_VERSION_STRING("040904b0", "FileDescription", "trevalk PC/SC KW7R Driver")
            TREVALK_VERSION_STRING("040904b0", "FileVersion", TREVALK_DRIVER_VERSION)
                TREVALK_VERSION_STRING("040904b0", "InternalName", "tvPCSCKW7R")
                    TREVALK_VERSION_STRING("040904b0", "OriginalFilename", "tvPCSCKW7R.dll")
                        TREVALK_VERSION_STRING("040904b0", "ProductName", "trevalk PC/SC KW7R")
                            TREVALK_VERSION_STRING("040904b0", "ProductVersion", TREVALK_DRIVER_VERSION))
