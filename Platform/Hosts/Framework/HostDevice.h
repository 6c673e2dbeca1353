// The framework's device object of the one device node.
#pragma once

#include "HostQueue.h"

#include "comserver.h"
#include "wudfddi.h"

#include <mutex>
#include <vector>

namespace trevalk::platform::framework
{
/// The device made by IWDFDriver::CreateDevice. It keeps the driver's device
/// callback object (and the Plug and Play interfaces found on it), the device
/// interfaces the driver registered and the default queue.
class HostDevice : public com::ComObject<IWDFDevice>
{
public:
    explicit HostDevice(com::ComPtr<IUnknown> callback);

    STDMETHODIMP CreateDeviceInterface(LPCGUID pDeviceInterfaceGuid, PCWSTR pReferenceString) override;
    /// Parallel dispatch only: any other type gives
    /// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). Power management is not
    /// modelled (every queue runs while the device is started).
    STDMETHODIMP CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                               WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                               BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) override;

    IPnpCallbackHardware* hardwareCallback() const { return m_hardware.get(); }
    IPnpCallback* pnpCallback() const { return m_pnp.get(); }
    /// The default queue; empty before the driver created one.
    com::ComPtr<HostQueue> defaultQueue() const;
    std::vector<GUID> deviceInterfaces() const;
    /// Drops the default queue and the callback object (at the end of teardown).
    void release();

private:
    mutable std::mutex m_lock;
    com::ComPtr<IUnknown> m_callback;
    com::ComPtr<IPnpCallbackHardware> m_hardware;
    com::ComPtr<IPnpCallback> m_pnp;
    com::ComPtr<HostQueue> m_defaultQueue;
    std::vector<GUID> m_interfaces;
};
} // namespace trevalk::platform::framework
