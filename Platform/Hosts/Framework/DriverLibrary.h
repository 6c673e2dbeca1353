// A loaded driver library and its entry points.
#pragma once

#include "unknwn.h"
#include "wudfddi.h"

#include <string>

namespace trevalk::platform::framework
{
/// The driver library, loaded with dlopen (RTLD_NOW | RTLD_LOCAL, and
/// RTLD_NODELETE: the code stays mapped until the process ends, so a thread
/// the driver failed to end cannot run into unmapped code). The library
/// exports DllGetClassObject and Microsoft_WDF_UMDF_Version, and DllMain as its
/// entry point; without a DllMain no entry calls are made. Before the load,
/// OpenSSL is initialised without its exit-time cleanup (when nothing in the
/// process has used it yet), so that a process ending without the driver's
/// teardown does not free it under driver threads.
class DriverLibrary
{
public:
    using EntryPoint = BOOL (*)(HINSTANCE, DWORD, LPVOID);
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    /// Loads the library and finds its exports: S_OK;
    /// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when it cannot be loaded,
    /// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) without DllGetClassObject or
    /// the version record, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a framework
    /// major version other than 1. *error receives the loader's text.
    HRESULT load(const std::string& path, std::string* error);
    /// Calls the entry point with the reason; TRUE without one.
    BOOL callEntryPoint(DWORD reason);
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** object);
    const UMDF_VERSION_DATA& version() const { return *m_version; }
    /// dlclose.
    void unload();

private:
    void* m_handle = nullptr;
    EntryPoint m_entryPoint = nullptr;
    GetClassObject m_getClassObject = nullptr;
    const UMDF_VERSION_DATA* m_version = nullptr;
};
} // namespace trevalk::platform::framework
