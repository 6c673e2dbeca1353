// The callback object of the reader device's default I/O queue.
#pragma once

#include "atlbase.h"
#include "atlcom.h"
#include "wudfddi.h"

#include <trevalk/Logger.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
class CMyDevice;

/// Hands every I/O control request of the default queue to its CMyDevice.
/// Called on the framework's request threads, several at a time.
class CMyIoQueue : public CComObjectRootEx<CComMultiThreadModel>, public IQueueCallbackDeviceIoControl
{
public:
    BEGIN_COM_MAP(CMyIoQueue)
    COM_INTERFACE_ENTRY(IQueueCallbackDeviceIoControl)
    END_COM_MAP()

    /// Creates the queue object and the device's default queue (parallel
    /// dispatch, not power managed, zero-length requests allowed).
    /// E_INVALIDARG for a missing argument, E_OUTOFMEMORY when the object
    /// cannot be made, else the HRESULT of IWDFDevice::CreateIoQueue.
    static HRESULT CreateInstance(IWDFDevice* pWdfDevice, CMyDevice* pMyDevice);

    /// Without a queue the request completes with
    /// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and 0 bytes; without a request
    /// nothing happens.
    STDMETHODIMP_(void)
    OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ControlCode,
                      SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes) override;

    CMyIoQueue();
    ~CMyIoQueue() override;

private:
    Logger mLogger;
    /// The device that receives the requests; set once by CreateInstance.
    CComPtr<CMyDevice> mDevice;
};
} // namespace pcsc
} // namespace windows
} // namespace trevalk
