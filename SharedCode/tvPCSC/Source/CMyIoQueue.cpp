/*
 * Routes the reader device's I/O control requests to CMyDevice. CreateInstance makes the COM queue
 * object, ties it to the device and registers it with the framework as the parallel default queue;
 * OnDeviceIoControl then forwards each request and its buffer lengths to
 * CMyDevice::vProcessIoControl.
 */
#include "CMyIoQueue.h"

#include "CMyDevice.h"

#include <trevalk/Log.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
CMyIoQueue::CMyIoQueue() : mLogger("trevalk.pcsc.KW7R") {}

CMyIoQueue::~CMyIoQueue() = default;

HRESULT CMyIoQueue::CreateInstance(IWDFDevice* pWdfDevice, CMyDevice* pMyDevice)
{
    Logger logger("trevalk.pcsc.KW7R");
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::CMyIoQueue::CreateInstance");
    if (pWdfDevice == nullptr || pMyDevice == nullptr)
        TREVALK_RETURN(logger, "HRESULT", E_INVALIDARG);
    CComObject<CMyIoQueue>* created = nullptr;
    if (FAILED(CComObject<CMyIoQueue>::CreateInstance(&created)))
        TREVALK_RETURN(logger, "HRESULT", E_OUTOFMEMORY);
    // The CComPtr holds a reference on the new object, so it is released when this function
    // returns unless the framework took its own.
    const CComPtr<CComObject<CMyIoQueue>> queue(created);
    queue->mDevice = pMyDevice;
    CComPtr<IUnknown> callback;
    // CreateIoQueue takes the callback as IUnknown.
    queue.QueryInterface(&callback);
    TREVALK_RETURN(
        logger, "HRESULT",
        pWdfDevice->CreateIoQueue(callback, TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE, nullptr));
}

void CMyIoQueue::OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ControlCode,
                                   SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyIoQueue::OnDeviceIoControl");
    if (pWdfRequest == nullptr)
    {
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // With a request but no queue, the request is completed here, so it is still completed exactly
    // once.
    if (pWdfQueue == nullptr)
    {
        pWdfRequest->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0);
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    mDevice->vProcessIoControl(pWdfQueue, pWdfRequest, ControlCode, InputBufferSizeInBytes,
                               OutputBufferSizeInBytes);
    TREVALK_LOG_RETURN_VOID(mLogger);
}
} // namespace pcsc
} // namespace windows
} // namespace trevalk
