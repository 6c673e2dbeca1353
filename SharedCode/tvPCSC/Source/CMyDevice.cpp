/*
 * Acts as the device's callback object for a virtual smart card reader. CreateInstance builds it
 * during device add and registers the reader interface; OnPrepareHardware keeps the framework
 * device and creates the I/O queue with this object, and vProcessIoControl routes each smart card
 * control code to a handler that completes the request or, for the presence queries, parks it
 * under pendingRequestsLock until the card state changes. Card presence is judged by
 * ActiveReaderConfig, connection and APDU traffic by the shared mReader, and transmits are
 * serialised over mApduBuffers by m_csApduBuf. Query remove, query stop and surprise removal all
 * cancel the parked requests.
 */
#include "CMyDevice.h"

#include "ActiveReaderConfig.h"
#include "CMyIoQueue.h"
#include "PendingRequests.h"

#include "winsmcrd.h"

#include "Foundation/StringFunctions.h"
#include "Smartcard/ReferenceDataMask.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
using Smartcard::iso7816::Atr;
using Smartcard::iso7816::CommandApdu;
using Smartcard::iso7816::loggableCommandApdu;
using Smartcard::iso7816::ResponseApdu;

namespace
{
const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
const HRESULT kNoMedia = static_cast<HRESULT>(STATUS_NO_MEDIA);
const HRESULT kInvalidDeviceState = static_cast<HRESULT>(STATUS_INVALID_DEVICE_STATE);

std::string hex(unsigned long value, HexCase letters)
{
    return "0x" + encodeHexNumber(value, 1, letters);
}

struct Banner
{
    ULONG code;
    const char* text;
};

// Only logged: a code listed here but missing from the switch below, such as
// IOCTL_SMARTCARD_EJECT, still gets its banner and is then refused with kNotSupported.
const Banner kBanners[] = {
    {IOCTL_SMARTCARD_POWER, "**** IOCTL_SMARTCARD_POWER ****"},
    {IOCTL_SMARTCARD_GET_ATTRIBUTE, "**** IOCTL_SMARTCARD_GET_ATTRIBUTE ****"},
    {IOCTL_SMARTCARD_SET_ATTRIBUTE, "**** IOCTL_SMARTCARD_SET_ATTRIBUTE ****"},
    {IOCTL_SMARTCARD_CONFISCATE, "**** IOCTL_SMARTCARD_CONFISCATE ****"},
    {IOCTL_SMARTCARD_TRANSMIT, "**** IOCTL_SMARTCARD_TRANSMIT ****"},
    {IOCTL_SMARTCARD_EJECT, "**** IOCTL_SMARTCARD_EJECT ****"},
    {IOCTL_SMARTCARD_SWALLOW, "**** IOCTL_SMARTCARD_SWALLOW ****"},
    {IOCTL_SMARTCARD_IS_PRESENT, "**** IOCTL_SMARTCARD_IS_PRESENT ****"},
    {IOCTL_SMARTCARD_IS_ABSENT, "**** IOCTL_SMARTCARD_IS_ABSENT ****"},
    {IOCTL_SMARTCARD_SET_PROTOCOL, "**** IOCTL_SMARTCARD_SET_PROTOCOL ****"},
    {IOCTL_SMARTCARD_GET_STATE, "**** IOCTL_SMARTCARD_GET_STATE ****"},
    {IOCTL_SMARTCARD_GET_LAST_ERROR, "**** IOCTL_SMARTCARD_GET_LAST_ERROR ***"},
    {IOCTL_SMARTCARD_GET_PERF_CNTR, "**** IOCTL_SMARTCARD_GET_PERF_CNTR ****"},
};

// Fixed answers to GET_ATTRIBUTE; setString sends each with its terminating NUL when the output
// has room.
const char kVendorName[] = "trevalk";
const char kIfdType[] = "Quenlor 0001";
const char kFriendlyName[] = "trevalk Quenlor";
} // namespace

// mReader is the process-wide InternalReader, so every request handled here talks to the same
// reader object.
CMyDevice::CMyDevice() : mLogger("trevalk.pcsc.KW7R"), mReader(InternalReader::instance()) {}

CMyDevice::~CMyDevice() = default;

// Runs during OnDeviceAdd, while pDeviceInit is valid: power policy ownership must be set before
// CreateDevice takes the initialisation object. The framework device keeps its own reference to
// the callback, so the local pointers may let go on return. The reader interface is registered
// only after CreateDevice succeeded; any failure of the CComObject creation is reported as
// E_OUTOFMEMORY.
HRESULT CMyDevice::CreateInstance(IWDFDriver* pDriver, IWDFDeviceInitialize* pDeviceInit)
{
    Logger logger("trevalk.pcsc.KW7R");
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::CMyDevice::CreateInstance");
    if (pDriver == nullptr || pDeviceInit == nullptr)
        TREVALK_RETURN(logger, "HRESULT", E_INVALIDARG);
    CComObject<CMyDevice>* created = nullptr;
    if (FAILED(CComObject<CMyDevice>::CreateInstance(&created)))
        TREVALK_RETURN(logger, "HRESULT", E_OUTOFMEMORY);
    // CComObject::CreateInstance hands back a reference count of zero; this pointer takes the
    // first reference, so every return path frees the object unless the framework has taken its
    // own.
    const CComPtr<CComObject<CMyDevice>> device(created);
    pDeviceInit->SetPowerPolicyOwnership(TRUE);
    CComPtr<IUnknown> callback;
    device.QueryInterface(&callback);
    CComPtr<IWDFDevice> wdfDevice;
    HRESULT result = pDriver->CreateDevice(pDeviceInit, callback, &wdfDevice);
    if (SUCCEEDED(result))
        result = wdfDevice->CreateDeviceInterface(&GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
    TREVALK_RETURN(logger, "HRESULT", result);
}

HRESULT CMyDevice::OnPrepareHardware(IWDFDevice* pWdfDevice)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnPrepareHardware");
    // Kept until OnReleaseHardware; the queue is created with this object, whose handlers take the
    // requests.
    mDevice = pWdfDevice;
    TREVALK_RETURN(mLogger, "HRESULT", CMyIoQueue::CreateInstance(pWdfDevice, this));
}

HRESULT CMyDevice::OnReleaseHardware(IWDFDevice* pWdfDevice)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnReleaseHardware");
    // Only the device stored by OnPrepareHardware is released; a call for another device leaves
    // mDevice as it is.
    if (mDevice == pWdfDevice)
        mDevice.Release();
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

HRESULT CMyDevice::OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnD0Entry");
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

HRESULT CMyDevice::OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnD0Exit");
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

void CMyDevice::OnSurpriseRemoval(IWDFDevice*)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnSurpriseRemoval");
    // Surprise removal, query remove and query stop all take this same path; the two queries still
    // answer S_OK, so the removal or stop goes on.
    vShutDown();
    TREVALK_LOG_RETURN_VOID(mLogger);
}

HRESULT CMyDevice::OnQueryRemove(IWDFDevice*)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnQueryRemove");
    vShutDown();
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

HRESULT CMyDevice::OnQueryStop(IWDFDevice*)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnQueryStop");
    vShutDown();
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

void CMyDevice::OnCancel(IWDFIoRequest* pWdfRequest)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::OnCancel");
    // From here this callback owns the cancelled request's completion, so completeCancelledRequest
    // must complete it and nothing else may.
    completeCancelledRequest(pWdfRequest);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vShutDown()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vShutDown");
    cancelParkedRequests();
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vProcessIoControl(IWDFIoQueue*, IWDFIoRequest* pRequest, ULONG controlCode,
                                  SIZE_T inputLength, SIZE_T outputLength)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vProcessIoControl");
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "IOCTL: code " + hex(controlCode, HexCase::Upper));
    for (const Banner& banner : kBanners)
    {
        if (banner.code == controlCode)
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, banner.text);
    }
    // Each handler below takes over the request: it completes it or parks it, so nothing after the
    // switch may touch pRequest.
    switch (controlCode)
    {
    case IOCTL_SMARTCARD_POWER:
        vIoSmartCardPower(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        vIoSmartCardGetAttribute(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        vIoSmartCardSetAttribute(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_TRANSMIT:
        vIoSmartCardTransmit(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_IS_PRESENT:
        vIoSmartCardIsPresent(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_IS_ABSENT:
        vIoSmartCardIsAbsent(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_SET_PROTOCOL:
        vIoSmartCardSetProtocol(pRequest, inputLength, outputLength);
        break;
    case IOCTL_SMARTCARD_GET_STATE:
        vIoSmartCardGetState(pRequest, inputLength, outputLength);
        break;
    default:
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "IOCTL: code not supported");
        pRequest->CompleteWithInformation(kNotSupported, 0);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

// Reads the first four input bytes as a little-endian DWORD and ignores any further bytes; the
// input 02 00 00 00 gives 2, SCARD_PROTOCOL_T1. Without input or with fewer than four bytes it
// gives -1, which matches no case in any caller and so ends in kNotSupported.
LONG CMyDevice::getInt(IWDFIoRequest* pRequest)
{
    CComPtr<IWDFMemory> input;
    pRequest->GetInputMemory(&input);
    if (!input)
        return -1;
    SIZE_T size = 0;
    const BYTE* bytes = static_cast<const BYTE*>(input->GetDataBuffer(&size));
    if (bytes == nullptr || size < 4)
        return -1;
    const DWORD value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                        static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    return static_cast<LONG>(value);
}

void CMyDevice::setBuffer(IWDFIoRequest* pRequest, const BYTE* bytes, SIZE_T length)
{
    // Stays ERROR_GEN_FAILURE when the request has no output buffer.
    HRESULT copied = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    {
        // Scoped so the output memory is released before the request is completed, after which its
        // buffers are no longer the driver's.
        CComPtr<IWDFMemory> output;
        pRequest->GetOutputMemory(&output);
        if (output)
            copied = output->CopyFromBuffer(0, const_cast<BYTE*>(bytes), length);
    }
    // CopyFromBuffer copies nothing when length exceeds the output, so a too-small output
    // completes with ERROR_GEN_FAILURE and 0 bytes rather than with a partial answer.
    if (FAILED(copied))
    {
        pRequest->Complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        return;
    }
    pRequest->CompleteWithInformation(S_OK, length);
}

// Little-endian, matching getInt: SCARD_SPECIFIC, 6, goes out as 06 00 00 00, and an output under
// four bytes fails in setBuffer.
void CMyDevice::setInt(IWDFIoRequest* pRequest, LONG value)
{
    const DWORD bits = static_cast<DWORD>(value);
    const BYTE bytes[4] = {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8),
                           static_cast<BYTE>(bits >> 16), static_cast<BYTE>(bits >> 24)};
    setBuffer(pRequest, bytes, sizeof bytes);
}

void CMyDevice::setString(IWDFIoRequest* pRequest, const std::string& text, SIZE_T outputLength)
{
    // The terminating NUL is sent when it fits and the text is cut to the output length otherwise:
    // trevalk gives 8 bytes into a 64-byte output but only trev, with no NUL, into a 4-byte one.
    const SIZE_T length = std::min<SIZE_T>(text.size() + 1, outputLength);
    setBuffer(pRequest, reinterpret_cast<const BYTE*>(text.c_str()), length);
}

void CMyDevice::completeAtr(IWDFIoRequest* pRequest, const Atr& atr)
{
    const std::string atrBuffer = atr.serialize();
    TREVALK_DUMP(mLogger, Logger::PRIO_DEBUG, "*atrBuffer.c_str(): ", atrBuffer.data(), atrBuffer.size());
    setBuffer(pRequest, reinterpret_cast<const BYTE*>(atrBuffer.data()), atrBuffer.size());
}

void CMyDevice::vIoSmartCardPower(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardPower");
    const LONG value = getInt(pRequest);
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "power: " + hex(static_cast<ULONG>(value), HexCase::Lower));
    switch (value)
    {
    case SCARD_POWER_DOWN:
        powerDown(pRequest);
        break;
    case SCARD_COLD_RESET:
        coldReset(pRequest);
        break;
    case SCARD_WARM_RESET:
        warmReset(pRequest);
        break;
    default:
        pRequest->CompleteWithInformation(kNotSupported, 0);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

// Disconnects when connected and returns true, also when there was nothing to disconnect. When the
// reader throws it completes the request with kInvalidDeviceState and returns false, after which
// the caller must leave the request alone.
bool CMyDevice::disconnectCard(IWDFIoRequest* pRequest, const char* line)
{
    try
    {
        if (mReader->isConnected())
        {
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, line);
            mReader->disconnect();
        }
    }
    catch (...)
    {
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return false;
    }
    return true;
}

void CMyDevice::powerDown(IWDFIoRequest* pRequest)
{
    // A power down succeeds whether or not a card was connected.
    if (!disconnectCard(pRequest, "power: SCARD_POWER_DOWN -> disconnecting from active tv-Card"))
        return;
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "power: SCARD_POWER_DOWN -> STATUS_SUCCESS");
    pRequest->CompleteWithInformation(S_OK, 0);
}

void CMyDevice::coldReset(IWDFIoRequest* pRequest)
{
    if (!disconnectCard(pRequest,
                        "power: SCARD_COLD_RESET with active tv-Card present -> disconnected from active "
                        "tv-Card"))
        return;
    // Taken after the disconnect: a cold reset always reconnects from the configuration that is
    // active now, and this copy keeps it alive even if the holder is reset during connect.
    Poco::SharedPtr<Smartcard::VantixReaderConfig> config = ActiveReaderConfig::get();
    if (config.isNull())
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                    "power: SCARD_COLD_RESET with no active tv-Card present -> STATUS_NO_MEDIA");
        pRequest->CompleteWithInformation(kNoMedia, 0);
        return;
    }
    try
    {
        // connect and completeAtr share one try, so a connect failure completes with
        // kInvalidDeviceState and no ATR; the logs after the try run only on success.
        const Atr atr = mReader->connect(config);
        completeAtr(pRequest, atr);
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR,
                    "power: SCARD_COLD_RESET with active tv-Card present -> connectToSmartcard failed ");
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return;
    }
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                "power: SCARD_COLD_RESET with active tv-Card present -> freshly connected to active tv-Card");
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                "power: SCARD_COLD_RESET with active tv-Card present and connected -> retrieve ATR");
}

void CMyDevice::warmReset(IWDFIoRequest* pRequest)
{
    try
    {
        // Unlike the cold reset, a warm reset needs a live connection and never connects; reset
        // returns the card's new ATR, which becomes the output.
        if (!mReader->isConnected())
        {
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                        "power: SCARD_WARM_RESET with no active tv-Card present -> STATUS_NO_MEDIA");
            pRequest->CompleteWithInformation(kNoMedia, 0);
            return;
        }
        const Atr atr = mReader->reset();
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                    "power: SCARD_WARM_RESET with active tv-Card present and connected -> retrieve ATR");
        completeAtr(pRequest, atr);
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR,
                    "power: SCARD_WARM_RESET with active tv-Card present -> trevalkQPL_Reset() failed");
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
    }
}

void CMyDevice::vIoSmartCardGetAttribute(IWDFIoRequest* pRequest, SIZE_T, SIZE_T outputLength)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardGetAttribute");
    const LONG id = getInt(pRequest);
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                "get attribute: attribute ID " + hex(static_cast<ULONG>(id), HexCase::Lower));
    // text and number log the answer and then complete the request, so each case calls exactly one
    // of them or completes the request itself.
    const auto text = [&](const char* line, const char* value)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, std::string(line) + "\"" + value + "\"");
        setString(pRequest, value, outputLength);
    };
    const auto number = [&](const char* line, const char* shown, LONG value)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, std::string(line) + shown);
        setInt(pRequest, value);
    };
    // Only the ATR string depends on the card; every other attribute has a fixed answer, and the
    // protocol is always reported as T1, the only one SET_PROTOCOL accepts.
    switch (static_cast<ULONG>(id))
    {
    case SCARD_ATTR_VENDOR_NAME:
        text("get attribute: SCARD_ATTR_VENDOR_NAME -> ", kVendorName);
        break;
    case SCARD_ATTR_VENDOR_IFD_TYPE:
        text("get attribute: SCARD_ATTR_VENDOR_IFD_TYPE -> ", kIfdType);
        break;
    case SCARD_ATTR_DEVICE_FRIENDLY_NAME:
        text("get attribute: SCARD_ATTR_DEVICE_FRIENDLY_NAME -> ", kFriendlyName);
        break;
    case SCARD_ATTR_CHARACTERISTICS:
        number("get attribute: SCARD_ATTR_CHARACTERISTICS -> ", "0", 0);
        break;
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
        number("get attribute: SCARD_ATTR_CURRENT_PROTOCOL_TYPE -> ", "2 (SCARD_PROTOCOL_T1)",
               SCARD_PROTOCOL_T1);
        break;
    case SCARD_ATTR_DEVICE_UNIT:
        number("get attribute: SCARD_ATTR_DEVICE_UNIT -> ", "0", 0);
        break;
    case SCARD_ATTR_ATR_STRING:
        try
        {
            if (!mReader->isConnected())
            {
                TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                            "get attribute: SCARD_ATTR_ATR_STRING -> no active tv-Card present");
                pRequest->CompleteWithInformation(kNoMedia, 0);
                // This break leaves the switch from inside the try, so no catch runs and the
                // request is completed once.
                break;
            }
            std::string atrBuffer;
            try
            {
                atrBuffer = mReader->getSlotStatus().getAtr().serialize();
            }
            catch (...)
            {
                TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "retrieving atr failed" + currentExceptionSuffix());
                // Rethrown after logging the cause, so the outer handler completes with
                // kInvalidDeviceState.
                throw;
            }
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "get attribute: SCARD_ATTR_ATR_STRING -> ATR:");
            TREVALK_DUMP(mLogger, Logger::PRIO_DEBUG, "*atrBuffer.c_str(): ", atrBuffer.data(),
                         atrBuffer.size());
            setBuffer(pRequest, reinterpret_cast<const BYTE*>(atrBuffer.data()), atrBuffer.size());
        }
        catch (...)
        {
            TREVALK_LOG(mLogger, Logger::PRIO_ERROR,
                        "get attribute: SCARD_ATTR_ATR_STRING -> trevalkQPL_GetATR() failed");
            pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        }
        break;
    default:
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "get attribute: attribute ID not supported");
        pRequest->CompleteWithInformation(kNotSupported, 0);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vIoSmartCardSetAttribute(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardSetAttribute");
    // Only SCARD_ATTR_DEVICE_IN_USE is accepted, and nothing is stored for it.
    if (static_cast<ULONG>(getInt(pRequest)) == SCARD_ATTR_DEVICE_IN_USE)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "set attribute: SCARD_ATTR_DEVICE_IN_USE");
        pRequest->CompleteWithInformation(S_OK, 0);
    }
    else
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "set attribute: attribute ID not supported");
        pRequest->CompleteWithInformation(kNotSupported, 0);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

// A reader that throws counts as not connected. On false the request is already completed with
// kNoMedia and the refusal logged.
bool CMyDevice::isCardConnected(IWDFIoRequest* pRequest, const char* refusal)
{
    bool connected = false;
    try
    {
        connected = mReader->isConnected();
    }
    catch (...)
    {
        connected = false;
    }
    if (connected)
        return true;
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, refusal);
    pRequest->CompleteWithInformation(kNoMedia, 0);
    return false;
}

void CMyDevice::vIoSmartCardSetProtocol(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardSetProtocol");
    if (!isCardConnected(pRequest,
                         "set protocol: active tv-Card not present or not connected -> STATUS_NO_MEDIA"))
    {
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    const LONG mask = getInt(pRequest);
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                "set protocol: code " + hex(static_cast<ULONG>(mask), HexCase::Lower));
    // The mask must be exactly T1: a mask offering T0 and T1 together, 3, is refused with
    // kNotSupported.
    if (mask == SCARD_PROTOCOL_T1)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "set protocol: SCARD_PROTOCOL_T1");
        pRequest->CompleteWithInformation(S_OK, 0);
    }
    else
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "set protocol: code not supported");
        pRequest->CompleteWithInformation(kNotSupported, 0);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vIoSmartCardGetState(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardGetState");
    // Three answers: no configuration gives SCARD_ABSENT, a connected reader SCARD_SPECIFIC, and a
    // configuration without a connection SCARD_SWALLOWED.
    if (!ActiveReaderConfig::isSet())
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "get state: no active tv-Card present -> SCARD_ABSENT");
        setInt(pRequest, SCARD_ABSENT);
    }
    else if (mReader->isConnected())
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                    "get state: active tv-Card present and connected -> SCARD_SPECIFIC");
        setInt(pRequest, SCARD_SPECIFIC);
    }
    else
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                    "get state: active tv-Card present but not connected -> SCARD_SWALLOWED");
        setInt(pRequest, SCARD_SWALLOWED);
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vIoSmartCardIsPresent(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardIsPresent");
    bool completeNow = false;
    TakenRequest displaced;
    {
        // Presence is checked and the request parked under pendingRequestsLock, so a card change
        // that also takes the lock cannot slip between the check and the park and leave the
        // request waiting for an event already past.
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        if (ActiveReaderConfig::isSet())
        {
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "is present: active tv-Card present -> STATUS_SUCCESS");
            completeNow = true;
        }
        else
        {
            TREVALK_LOG(
                mLogger, Logger::PRIO_DEBUG,
                "is present: no active tv-Card present -> leave request pending for later completion when "
                "the tv-Card will be inserted");
            // Only one IS_PRESENT request waits at a time: park returns the request it replaces,
            // which is completed with kCancelled below.
            displaced = pendingIsPresentRequest.park(pRequest, this);
        }
    }
    // Both completions run after the lock is dropped, so the framework is entered here without
    // pendingRequestsLock held.
    if (completeNow)
        pRequest->CompleteWithInformation(S_OK, 0);
    displaced.complete(kCancelled);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDevice::vIoSmartCardIsAbsent(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardIsAbsent");
    bool completeNow = false;
    TakenRequest displaced;
    {
        std::lock_guard<std::recursive_mutex> guard(pendingRequestsLock);
        if (!ActiveReaderConfig::isSet())
        {
            TREVALK_LOG(mLogger, Logger::PRIO_DEBUG,
                        "is absent: no active tv-Card present -> STATUS_SUCCESS");
            completeNow = true;
        }
        else
        {
            TREVALK_LOG(
                mLogger, Logger::PRIO_DEBUG,
                "is absent: active tv-Card present -> leave request pending for later completion when the "
                "tv-Card will be removed");
            // The mirror of IS_PRESENT: this request waits for the card to be removed and
            // displaces any earlier IS_ABSENT request.
            displaced = pendingIsAbsentRequest.park(pRequest, this);
        }
    }
    if (completeNow)
        pRequest->CompleteWithInformation(S_OK, 0);
    displaced.complete(kCancelled);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

bool CMyDevice::tfSetUpApduFromRequest(IWDFIoRequest* pRequest)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::tfSetUpApduFromRequest");
    // Reset first so that a refused or failed input leaves no stale command length from an earlier
    // transmit.
    mApduBuffers.setCommandLength(0);
    CComPtr<IWDFMemory> input;
    pRequest->GetInputMemory(&input);
    if (!input)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "GetInputMemory() failed");
        TREVALK_RETURN(mLogger, "bool", false);
    }
    SIZE_T size = 0;
    const void* data = input->GetDataBuffer(&size);
    // An input longer than the header and the longest command APDU is refused
    // before anything is allocated or copied: the growth arithmetic and the
    // 32-bit lengths could not hold it.
    switch (mApduBuffers.reserve(size))
    {
    case TransmitBuffers::Growth::Enough:
        break;
    case TransmitBuffers::Growth::TooLarge:
        TREVALK_RETURN(mLogger, "bool", false);
    case TransmitBuffers::Growth::CommandFailed:
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "C-APDU buffer allocation via malloc() failed");
        TREVALK_RETURN(mLogger, "bool", false);
    case TransmitBuffers::Growth::ResponseFailed:
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "R-APDU buffer allocation via malloc() failed");
        TREVALK_RETURN(mLogger, "bool", false);
    }
    // The whole input, SCARD_IO_REQUEST header and C-APDU, is copied; reserve has made room for
    // size bytes.
    std::memcpy(mApduBuffers.command(), data, size);
    mApduBuffers.setCommandLength(static_cast<DWORD>(size));
    TREVALK_RETURN(mLogger, "bool", true);
}

void CMyDevice::vIoSmartCardTransmit(IWDFIoRequest* pRequest, SIZE_T, SIZE_T)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDevice::vIoSmartCardTransmit");
    // Checked before m_csApduBuf is taken, so a request without a connected card is refused
    // without waiting for another transmit.
    if (!isCardConnected(pRequest,
                         "transmit: active tv-Card not present or not connected -> STATUS_NO_MEDIA"))
    {
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_csApduBuf);
        transmit(pRequest);
        // Runs after every return of transmit, so no command or response bytes stay in the buffers
        // between requests.
        mApduBuffers.clear();
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

// The steps of a transmit under m_csApduBuf; the caller clears both buffers.
void CMyDevice::transmit(IWDFIoRequest* pRequest)
{
    // The input is the header followed by the C-APDU: an input of header plus 5 bytes carries a
    // 5-byte C-APDU.
    const size_t header = TransmitBuffers::HEADER_LENGTH;
    if (!tfSetUpApduFromRequest(pRequest))
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "transmit: setting up the APDU from request failed");
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return;
    }
    const BYTE* command = mApduBuffers.command();
    const DWORD length = mApduBuffers.commandLength();
    // A too-short input, with no room for the SCARD_IO_REQUEST, gets the same answer as a wrong
    // protocol.
    if (length < header)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "transmit: invalid protocol");
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return;
    }
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "transmit: C-APDU:");
    // The loggable copy is made only when debug output is on.
    if (mLogger.is(Logger::PRIO_DEBUG))
    {
        // A VERIFY's PIN stays out of the log; the copy is wiped like the buffers.
        std::vector<std::uint8_t> shown = loggableCommandApdu(command + header, length - header);
        const WipeGuard wipeShown(shown);
        TREVALK_DUMP(mLogger, Logger::PRIO_DEBUG,
                     "*m_pabCApduBuf + sizeof( SCARD_IO_REQUEST ): ", shown.data(), shown.size());
    }
    SCARD_IO_REQUEST ioRequest;
    // Copied out rather than read in place, since the byte buffer need not be aligned for the
    // structure.
    std::memcpy(&ioRequest, command, sizeof ioRequest);
    if (ioRequest.dwProtocol != SCARD_PROTOCOL_T1)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "transmit: invalid protocol");
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return;
    }
    BYTE* response = mApduBuffers.response();
    // Room left for the R-APDU after the header that is written in front of it below.
    const size_t responseCapacity = mApduBuffers.responseCapacity() - header;
    try
    {
        const CommandApdu apdu(command + header, length - header);
        const ResponseApdu answer = mReader->transceive(apdu);
        mApduBuffers.setResponseLength(
            static_cast<DWORD>(answer.serializeTo(response + header, responseCapacity)));
        // The command is cleared as soon as the card has answered, before the response is logged.
        mApduBuffers.clearCommand();
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "transceive failed" + currentExceptionSuffix());
        // Reached on any throw inside the try: building the C-APDU, the exchange with the reader
        // or serialising the answer into responseCapacity bytes.
        pRequest->CompleteWithInformation(kInvalidDeviceState, 0);
        return;
    }
    const DWORD responseLength = mApduBuffers.responseLength();
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "transceive: R-APDU:");
    TREVALK_DUMP(mLogger, Logger::PRIO_DEBUG,
                 "*m_pabRApduBuf + sizeof( SCARD_IO_REQUEST ): ", response + header, responseLength);
    // The reply header names T1 with the structure's own length; the output is header plus R-APDU,
    // so a bare 90 00 answer gives header plus 2 bytes.
    const SCARD_IO_REQUEST outgoing = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    std::memcpy(response, &outgoing, sizeof outgoing);
    setBuffer(pRequest, response, header + responseLength);
}
} // namespace pcsc
} // namespace windows
} // namespace trevalk
