// The reader device's callback object: Plug and Play callbacks, cancellation
// of parked presence requests and the smart-card request handlers.
#pragma once

#include "InternalReader.h"
#include "TransmitBuffers.h"

#include "atlbase.h"
#include "atlcom.h"
#include "wudfddi.h"

#include <trevalk/Logger.h>

#include <mutex>
#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
/// The device callback object of the one device node. The framework calls the
/// Plug and Play callbacks on its own thread, vProcessIoControl on its request
/// threads (several at a time) and OnCancel on any thread. Every handler
/// completes its request exactly once or parks it; no exception leaves one.
class CMyDevice : public CComObjectRootEx<CComMultiThreadModel>,
                  public IPnpCallbackHardware,
                  public IPnpCallback,
                  public IRequestCallbackCancel
{
public:
    BEGIN_COM_MAP(CMyDevice)
    COM_INTERFACE_ENTRY(IPnpCallbackHardware)
    COM_INTERFACE_ENTRY(IPnpCallback)
    COM_INTERFACE_ENTRY(IRequestCallbackCancel)
    END_COM_MAP()

    /// Creates the device object and the framework device with the smart-card
    /// reader interface. E_INVALIDARG for a missing argument, E_OUTOFMEMORY
    /// when the object cannot be made, else the HRESULT of the first framework
    /// call that failed, or of the last.
    static HRESULT CreateInstance(IWDFDriver* pDriver, IWDFDeviceInitialize* pDeviceInit);

    STDMETHODIMP OnPrepareHardware(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnReleaseHardware(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) override;
    STDMETHODIMP OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) override;
    STDMETHODIMP_(void) OnSurpriseRemoval(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryRemove(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryStop(IWDFDevice* pWdfDevice) override;
    /// Takes the request out of its slot (if it is parked) and completes it
    /// with HRESULT_FROM_WIN32(ERROR_CANCELLED) and 0 bytes.
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest* pWdfRequest) override;

    /// Completes the parked presence requests (is-absent first) with
    /// HRESULT_FROM_WIN32(ERROR_CANCELLED).
    void vShutDown();

    /// Logs the control code and hands the request to its handler; codes
    /// without one complete with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
    void vProcessIoControl(IWDFIoQueue* pQueue, IWDFIoRequest* pRequest, ULONG controlCode,
                           SIZE_T inputLength, SIZE_T outputLength);

    void vIoSmartCardPower(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardGetAttribute(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardSetAttribute(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardTransmit(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardIsPresent(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardIsAbsent(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardSetProtocol(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);
    void vIoSmartCardGetState(IWDFIoRequest* pRequest, SIZE_T inputLength, SIZE_T outputLength);

    /// The input and output steps that every request handler shares. All
    /// integers are 32-bit little-endian. Each set function completes the
    /// request exactly once: S_OK with the number of bytes written, or, when
    /// the request has no output memory or the bytes do not fit it,
    /// IWDFIoRequest::Complete with HRESULT_FROM_WIN32(ERROR_GEN_FAILURE).
    /// Every memory object obtained is released before the completion.
    ///
    /// The first 32-bit value of the input; -1 without input memory or with
    /// fewer than 4 bytes.
    LONG getInt(IWDFIoRequest* pRequest);
    /// Copies length bytes to the start of the output.
    void setBuffer(IWDFIoRequest* pRequest, const BYTE* bytes, SIZE_T length);
    /// Writes the value as 4 bytes.
    void setInt(IWDFIoRequest* pRequest, LONG value);
    /// Writes the text and its terminating zero, cut to outputLength bytes (a
    /// cut text has no terminator).
    void setString(IWDFIoRequest* pRequest, const std::string& text, SIZE_T outputLength);
    /// Copies the transmit input into the command buffer; false (logged) when
    /// there is no input or the buffers cannot hold it.
    bool tfSetUpApduFromRequest(IWDFIoRequest* pRequest);

    /// The two transmit buffers, to look at between requests (not while a
    /// transmit runs).
    const TransmitBuffers& apduBuffers() const { return mApduBuffers; }

    CMyDevice();
    ~CMyDevice() override;

private:
    /// Whether the card connection is open (a failing check counts as not);
    /// when it is not, logs refusal at debug priority and completes the
    /// request with STATUS_NO_MEDIA and 0 bytes.
    bool isCardConnected(IWDFIoRequest* pRequest, const char* refusal);
    void completeAtr(IWDFIoRequest* pRequest, const Smartcard::iso7816::Atr& atr);
    /// The steps of vIoSmartCardPower for SCARD_POWER_DOWN, SCARD_COLD_RESET and
    /// SCARD_WARM_RESET; each completes the request.
    void powerDown(IWDFIoRequest* pRequest);
    void coldReset(IWDFIoRequest* pRequest);
    void warmReset(IWDFIoRequest* pRequest);
    /// Disconnects an open card connection, writing line at debug priority
    /// first; false when the check or the disconnect failed, the request then
    /// completed with STATUS_INVALID_DEVICE_STATE and 0 bytes.
    bool disconnectCard(IWDFIoRequest* pRequest, const char* line);
    void transmit(IWDFIoRequest* pRequest);

    Logger mLogger;
    CComPtr<IWDFDevice> mDevice;
    InternalReader* mReader;
    /// m_pabCApduBuf and m_pabRApduBuf with their capacities and lengths.
    TransmitBuffers mApduBuffers;
    /// Serialises transmits on the two buffers; taken before InternalReader's lock.
    std::mutex m_csApduBuf;
};
} // namespace pcsc
} // namespace windows
} // namespace trevalk
