#include "DriverLibrary.h"

#include <openssl/crypto.h>

#include <dlfcn.h>

namespace trevalk::platform::framework
{
namespace
{
/// Initialises OpenSSL without its exit-time cleanup when the host is the
/// first in the process to use it (otherwise the first user has decided, and
/// this changes nothing). Done before the driver is loaded, so before the
/// driver's first use of it. The host process may exit without the driver's
/// teardown (pcscd on SIGTERM) while driver threads still encrypt on the
/// link; a cleanup run by exit() would free OpenSSL's state under them.
void keepCryptoUntilProcessEnd()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
} // namespace

DriverLibrary::~DriverLibrary()
{
    unload();
}

HRESULT DriverLibrary::load(const std::string& path, std::string* error)
{
    unload();
    keepCryptoUntilProcessEnd();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_handle == nullptr)
    {
        if (error != nullptr)
            *error = dlerror();
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    m_entryPoint = reinterpret_cast<EntryPoint>(dlsym(m_handle, "DllMain"));
    m_getClassObject = reinterpret_cast<GetClassObject>(dlsym(m_handle, "DllGetClassObject"));
    m_version = static_cast<const UMDF_VERSION_DATA*>(dlsym(m_handle, "Microsoft_WDF_UMDF_Version"));
    if (m_getClassObject == nullptr || m_version == nullptr)
    {
        if (error != nullptr)
            *error = path + " does not export DllGetClassObject and Microsoft_WDF_UMDF_Version";
        unload();
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    if (m_version->MajorNumber != 1)
    {
        if (error != nullptr)
            *error = path + " is built for framework version " + std::to_string(m_version->MajorNumber);
        unload();
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    return S_OK;
}

BOOL DriverLibrary::callEntryPoint(DWORD reason)
{
    if (m_entryPoint == nullptr)
        return TRUE;
    return m_entryPoint(static_cast<HINSTANCE>(m_handle), reason, nullptr);
}

HRESULT DriverLibrary::getClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (m_getClassObject == nullptr)
        return E_UNEXPECTED;
    return m_getClassObject(clsid, iid, object);
}

void DriverLibrary::unload()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
    m_handle = nullptr;
    m_entryPoint = nullptr;
    m_getClassObject = nullptr;
    m_version = nullptr;
}
} // namespace trevalk::platform::framework
