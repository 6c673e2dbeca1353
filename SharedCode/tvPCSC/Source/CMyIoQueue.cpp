#include "CMyIoQueue.h"

#include "CMyDevice.h"

#include <trevalk/Log.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
using platform::com::ComPtr;

CMyIoQueue::CMyIoQueue(CMyDevice* pMyDevice) : mLogger("trevalk.pcsc.KW7R"), mDevice(pMyDevice)
{
    mDevice->AddRef();
}

CMyIoQueue::~CMyIoQueue()
{
    mDevice->Release();
}

HRESULT CMyIoQueue::CreateInstance(IWDFDevice* pWdfDevice, CMyDevice* pMyDevice)
{
    Logger logger("trevalk.pcsc.KW7R");
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::CMyIoQueue::CreateInstance");
    if (pWdfDevice == nullptr || pMyDevice == nullptr)
        TREVALK_RETURN(logger, "HRESULT", E_INVALIDARG);
    ComPtr<CMyIoQueue> queue;
    try
    {
        queue = ComPtr<CMyIoQueue>::attach(new CMyIoQueue(pMyDevice));
    }
    catch (...)
    {
        TREVALK_RETURN(logger, "HRESULT", E_OUTOFMEMORY);
    }
    ComPtr<IUnknown> callback = queue.query<IUnknown>();
    TREVALK_RETURN(
        logger, "HRESULT",
        pWdfDevice->CreateIoQueue(callback.get(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE, nullptr));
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
