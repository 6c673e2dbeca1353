/*
 * Implements the device object: the driver's callback object, the Plug and Play interfaces queried
 * from it at construction, the registered device interface GUIDs and the default queue. Each is
 * guarded by m_lock, because the host reads them from other threads while the driver may add
 * queues or interfaces.
 */
#include "HostDevice.h"

namespace trevalk::platform::framework
{
// The host checks each queried interface for null before use.
HostDevice::HostDevice(com::ComPtr<IUnknown> callback)
    : m_callback(std::move(callback)), m_hardware(m_callback.query<IPnpCallbackHardware>()),
      m_pnp(m_callback.query<IPnpCallback>())
{
}

HRESULT HostDevice::CreateDeviceInterface(LPCGUID pDeviceInterfaceGuid, PCWSTR pReferenceString)
{
    (void)pReferenceString;
    if (pDeviceInterfaceGuid == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    m_interfaces.push_back(*pDeviceInterfaceGuid);
    return S_OK;
}

HRESULT HostDevice::CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                                  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                                  BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue)
{
    (void)bPowerManaged;
    (void)bAllowZeroLengthRequests;
    // The out pointer is cleared first, so every failure leaves it null.
    if (ppIoQueue != nullptr)
        *ppIoQueue = nullptr;
    if (pCallbackInterface == nullptr)
        return E_INVALIDARG;
    if (DispatchType != WdfIoQueueDispatchParallel)
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    // The callback must expose IQueueCallbackDeviceIoControl, the one interface the host delivers
    // to; otherwise E_INVALIDARG.
    auto callback = com::ComPtr<IUnknown>(pCallbackInterface).query<IQueueCallbackDeviceIoControl>();
    if (!callback)
        return E_INVALIDARG;
    auto queue = com::ComPtr<HostQueue>::attach(new (std::nothrow) HostQueue(callback));
    if (!queue)
        return E_OUTOFMEMORY;
    // A later default queue replaces the earlier one; a non-default queue goes only to the caller
    // and is not kept here.
    if (bDefaultQueue)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_defaultQueue = queue;
    }
    if (ppIoQueue != nullptr)
        *ppIoQueue = queue.detach();
    return S_OK;
}

com::ComPtr<HostQueue> HostDevice::defaultQueue() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_defaultQueue;
}

std::vector<GUID> HostDevice::deviceInterfaces() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_interfaces;
}

// The members move into locals declared before the guard, so their releases run after the lock is
// dropped.
void HostDevice::release()
{
    com::ComPtr<HostQueue> queue;
    com::ComPtr<IUnknown> callback;
    com::ComPtr<IPnpCallbackHardware> hardware;
    com::ComPtr<IPnpCallback> pnp;
    std::lock_guard<std::mutex> guard(m_lock);
    queue = std::move(m_defaultQueue);
    callback = std::move(m_callback);
    hardware = std::move(m_hardware);
    pnp = std::move(m_pnp);
}
} // namespace trevalk::platform::framework
