// The framework's driver object.
#pragma once

#include "HostDevice.h"

#include "comserver.h"
#include "wudfddi.h"

#include <mutex>

namespace trevalk::platform::framework
{
/// The driver object passed to the driver's IDriverEntry callbacks; it makes
/// the one device of the host's one device node.
class HostDriver : public com::ComObject<IWDFDriver>
{
public:
    STDMETHODIMP CreateDevice(IWDFDeviceInitialize* pWdfDeviceInit, IUnknown* pCallbackInterface,
                              IWDFDevice** ppDevice) override;

    /// The device; empty before CreateDevice and after takeDevice.
    com::ComPtr<HostDevice> device() const;
    /// Hands the device over and forgets it (at the end of teardown).
    com::ComPtr<HostDevice> takeDevice();

private:
    mutable std::mutex m_lock;
    com::ComPtr<HostDevice> m_device;
};
} // namespace trevalk::platform::framework
