/*
 * Implements the driver object, which allows one device: CreateDevice makes it and keeps a
 * reference, which device() reads and takeDevice() hands over, both under m_lock.
 */
#include "HostDriver.h"

namespace trevalk::platform::framework
{
HRESULT HostDriver::CreateDevice(IWDFDeviceInitialize* pWdfDeviceInit, IUnknown* pCallbackInterface,
                                 IWDFDevice** ppDevice)
{
    if (ppDevice != nullptr)
        *ppDevice = nullptr;
    if (pWdfDeviceInit == nullptr || pCallbackInterface == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    // A second CreateDevice fails with ERROR_INVALID_STATE while the first device is still held.
    if (m_device)
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    auto device = com::ComPtr<HostDevice>::attach(new (std::nothrow)
                                                      HostDevice(com::ComPtr<IUnknown>(pCallbackInterface)));
    if (!device)
        return E_OUTOFMEMORY;
    m_device = device;
    // The caller gets its own reference through detach; m_device keeps the other.
    if (ppDevice != nullptr)
        *ppDevice = device.detach();
    return S_OK;
}

com::ComPtr<HostDevice> HostDriver::device() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_device;
}

com::ComPtr<HostDevice> HostDriver::takeDevice()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return std::move(m_device);
}
} // namespace trevalk::platform::framework
