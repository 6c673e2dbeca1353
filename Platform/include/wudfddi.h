// The User-Mode Driver Framework 1.x interfaces that the reader driver
// implements (callbacks) and calls (framework objects), with their ids, and the
// framework version record that a driver library exports.
//
// The framework objects (IWDFDriver, IWDFDevice, IWDFIoQueue, IWDFIoRequest,
// IWDFMemory) are made by the framework host (trevalk_framework_host, see
// Platform/README.md); the callbacks by the driver. The ids of IUnknown,
// IClassFactory and IRequestCallbackCancel are the system's; the other ids
// are this layer's own, fixed here, as the host and the driver are built from
// this one header.
#pragma once

#include "unknwn.h"

typedef const WCHAR* PCWSTR;
typedef const GUID* LPCGUID;

class IWDFDriver;
class IWDFDevice;
class IWDFDeviceInitialize;
class IWDFIoQueue;
class IWDFIoRequest;
class IWDFMemory;

/// Device power states of the D0 callbacks.
enum WDF_POWER_DEVICE_STATE
{
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
    WdfPowerDeviceMaximum = 7,
};

/// How a queue hands its requests to its callback.
enum WDF_IO_QUEUE_DISPATCH_TYPE
{
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
    WdfIoQueueDispatchMaximum = 4,
};

/// The record that a driver library exports as Microsoft_WDF_UMDF_Version;
/// the host loads only libraries of major version 1.
struct UMDF_VERSION_DATA
{
    UINT MajorNumber;
    UINT MinorNumber;
};

// ---- callbacks that the driver implements -----------------------------------

/// {646B7C58-41CB-429A-86C8-39F962C9B587} (this layer's own)
inline constexpr IID IID_IDriverEntry = {
    0x646B7C58, 0x41CB, 0x429A, {0x86, 0xC8, 0x39, 0xF9, 0x62, 0xC9, 0xB5, 0x87}};
/// {587C06E7-4925-447B-B6C5-21734FFB9F72} (this layer's own)
inline constexpr IID IID_IPnpCallbackHardware = {
    0x587C06E7, 0x4925, 0x447B, {0xB6, 0xC5, 0x21, 0x73, 0x4F, 0xFB, 0x9F, 0x72}};
/// {1C121896-AA90-4DD2-B4A9-AA1E5E294A6E} (this layer's own)
inline constexpr IID IID_IPnpCallback = {
    0x1C121896, 0xAA90, 0x4DD2, {0xB4, 0xA9, 0xAA, 0x1E, 0x5E, 0x29, 0x4A, 0x6E}};
/// {4E9F1A77-4587-4235-81C4-E6D24545A656}
inline constexpr IID IID_IRequestCallbackCancel = {
    0x4E9F1A77, 0x4587, 0x4235, {0x81, 0xC4, 0xE6, 0xD2, 0x45, 0x45, 0xA6, 0x56}};
/// {6A03707A-FB09-4D8A-ABCC-57F07FC39CA3} (this layer's own)
inline constexpr IID IID_IQueueCallbackDeviceIoControl = {
    0x6A03707A, 0xFB09, 0x4D8A, {0xAB, 0xCC, 0x57, 0xF0, 0x7F, 0xC3, 0x9C, 0xA3}};

/// The driver callback object, made through the driver library's class
/// factory. The host calls OnInitialize once, OnDeviceAdd for the device node,
/// and OnDeinitialize once at the end, each on the host's own thread.
class IDriverEntry : public IUnknown
{
public:
    STDMETHOD(OnInitialize)(IWDFDriver* pWdfDriver) = 0;
    STDMETHOD(OnDeviceAdd)(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) = 0;
    STDMETHOD_(void, OnDeinitialize)(IWDFDriver* pWdfDriver) = 0;

protected:
    ~IDriverEntry() = default;
};

/// Hardware callbacks of a device's callback object: prepare after the device
/// is added, release at the end.
class IPnpCallbackHardware : public IUnknown
{
public:
    STDMETHOD(OnPrepareHardware)(IWDFDevice* pWdfDevice) = 0;
    STDMETHOD(OnReleaseHardware)(IWDFDevice* pWdfDevice) = 0;

protected:
    ~IPnpCallbackHardware() = default;
};

/// Plug and Play and power callbacks of a device's callback object.
class IPnpCallback : public IUnknown
{
public:
    STDMETHOD(OnD0Entry)(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) = 0;
    STDMETHOD(OnD0Exit)(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) = 0;
    STDMETHOD_(void, OnSurpriseRemoval)(IWDFDevice* pWdfDevice) = 0;
    STDMETHOD(OnQueryRemove)(IWDFDevice* pWdfDevice) = 0;
    STDMETHOD(OnQueryStop)(IWDFDevice* pWdfDevice) = 0;

protected:
    ~IPnpCallback() = default;
};

/// Called once when a request that is marked cancelable is cancelled; the
/// callback owns the request's completion from then on.
class IRequestCallbackCancel : public IUnknown
{
public:
    STDMETHOD_(void, OnCancel)(IWDFIoRequest* pWdfRequest) = 0;

protected:
    ~IRequestCallbackCancel() = default;
};

/// Receives the device I/O control requests of a queue; each request is the
/// callee's to complete (or to park) from the call on.
class IQueueCallbackDeviceIoControl : public IUnknown
{
public:
    STDMETHOD_(void, OnDeviceIoControl)
    (IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ControlCode, SIZE_T InputBufferSizeInBytes,
     SIZE_T OutputBufferSizeInBytes) = 0;

protected:
    ~IQueueCallbackDeviceIoControl() = default;
};

// ---- framework objects that the driver calls --------------------------------

/// {44E96071-5D5A-48DE-A968-FAC6F8EB5375} (this layer's own)
inline constexpr IID IID_IWDFObject = {
    0x44E96071, 0x5D5A, 0x48DE, {0xA9, 0x68, 0xFA, 0xC6, 0xF8, 0xEB, 0x53, 0x75}};
/// {2915B6FE-96BC-4495-B1EE-84B6E44D7066} (this layer's own)
inline constexpr IID IID_IWDFDriver = {
    0x2915B6FE, 0x96BC, 0x4495, {0xB1, 0xEE, 0x84, 0xB6, 0xE4, 0x4D, 0x70, 0x66}};
/// {C78AE03F-DCC0-4684-B151-AF097BC61B8C} (this layer's own)
inline constexpr IID IID_IWDFDeviceInitialize = {
    0xC78AE03F, 0xDCC0, 0x4684, {0xB1, 0x51, 0xAF, 0x09, 0x7B, 0xC6, 0x1B, 0x8C}};
/// {056DE55A-A2F1-4CA4-93F2-D7E393213D53} (this layer's own)
inline constexpr IID IID_IWDFDevice = {
    0x056DE55A, 0xA2F1, 0x4CA4, {0x93, 0xF2, 0xD7, 0xE3, 0x93, 0x21, 0x3D, 0x53}};
/// {2B8FC21A-D2C8-4077-8107-E15FA29CB455} (this layer's own)
inline constexpr IID IID_IWDFIoQueue = {
    0x2B8FC21A, 0xD2C8, 0x4077, {0x81, 0x07, 0xE1, 0x5F, 0xA2, 0x9C, 0xB4, 0x55}};
/// {43E10B61-83D9-4DF2-AACC-D2E28F4CFFFB} (this layer's own)
inline constexpr IID IID_IWDFIoRequest = {
    0x43E10B61, 0x83D9, 0x4DF2, {0xAA, 0xCC, 0xD2, 0xE2, 0x8F, 0x4C, 0xFF, 0xFB}};
/// {2866C225-7366-4CEB-ABAD-668390332707} (this layer's own)
inline constexpr IID IID_IWDFMemory = {
    0x2866C225, 0x7366, 0x4CEB, {0xAB, 0xAD, 0x66, 0x83, 0x90, 0x33, 0x27, 0x07}};

/// The root of the framework's objects.
class IWDFObject : public IUnknown
{
protected:
    ~IWDFObject() = default;
};

/// The framework's driver object, passed to the IDriverEntry callbacks.
class IWDFDriver : public IWDFObject
{
public:
    /// Creates the framework device for the device node of pWdfDeviceInit, with
    /// pCallbackInterface (the device's callback object, which the device keeps
    /// a reference to) queried for IPnpCallbackHardware, IPnpCallback and
    /// IRequestCallbackCancel. E_INVALIDARG without an initialisation object or
    /// callback, HRESULT_FROM_WIN32(ERROR_INVALID_STATE) when the device node
    /// has a device already; *ppDevice gets a reference when given.
    STDMETHOD(CreateDevice)
    (IWDFDeviceInitialize* pWdfDeviceInit, IUnknown* pCallbackInterface, IWDFDevice** ppDevice) = 0;

protected:
    ~IWDFDriver() = default;
};

/// The device node's set-up, valid during IDriverEntry::OnDeviceAdd only.
class IWDFDeviceInitialize : public IUnknown
{
public:
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL fTrue) = 0;

protected:
    ~IWDFDeviceInitialize() = default;
};

/// The framework's device object.
class IWDFDevice : public IWDFObject
{
public:
    /// Registers a device interface of the given class (E_INVALIDARG without
    /// one); the interface is enabled when the device starts.
    STDMETHOD(CreateDeviceInterface)(LPCGUID pDeviceInterfaceGuid, PCWSTR pReferenceString) = 0;
    /// Creates a queue whose requests go to pCallbackInterface, which must
    /// implement IQueueCallbackDeviceIoControl (E_INVALIDARG otherwise). The
    /// default queue receives the device's I/O control requests; a later
    /// default queue replaces an earlier one.
    STDMETHOD(CreateIoQueue)
    (IUnknown* pCallbackInterface, BOOL bDefaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType,
     BOOL bPowerManaged, BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) = 0;

protected:
    ~IWDFDevice() = default;
};

/// The framework's queue object.
class IWDFIoQueue : public IWDFObject
{
protected:
    ~IWDFIoQueue() = default;
};

/// One buffer of a request: exactly as long as the caller gave it.
class IWDFMemory : public IWDFObject
{
public:
    /// The buffer and, when pBufferSize is given, its length in bytes.
    STDMETHOD_(void*, GetDataBuffer)(SIZE_T* pBufferSize) = 0;
    STDMETHOD_(SIZE_T, GetSize)() = 0;
    /// Copies the bytes into the buffer at the offset; E_INVALIDARG without a
    /// source, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when they do not
    /// fit (nothing is copied then).
    STDMETHOD(CopyFromBuffer)(SIZE_T DestOffset, void* SourceBuffer, SIZE_T NumOfBytesToCopyFrom) = 0;
    /// Copies bytes from the buffer at the offset; the same failures.
    STDMETHOD(CopyToBuffer)(SIZE_T SourceOffset, void* DestinationBuffer, SIZE_T NumOfBytesToCopyTo) = 0;

protected:
    ~IWDFMemory() = default;
};

/// One I/O request. It is completed exactly once, by Complete or
/// CompleteWithInformation (a second completion is refused and logged by the
/// host); after the completion the request's buffers are no longer the
/// driver's to use.
class IWDFIoRequest : public IWDFObject
{
public:
    /// Completes with the status and no byte count (0 bytes).
    STDMETHOD_(void, Complete)(HRESULT CompletionStatus) = 0;
    /// Completes with the status and the number of output bytes written.
    STDMETHOD_(void, CompleteWithInformation)(HRESULT CompletionStatus, SIZE_T Information) = 0;
    /// The input buffer (*ppWdfMemory gets a reference; null when the request
    /// has no input).
    STDMETHOD_(void, GetInputMemory)(IWDFMemory** ppWdfMemory) = 0;
    /// The output buffer (likewise; null when the request has no output).
    STDMETHOD_(void, GetOutputMemory)(IWDFMemory** ppWdfMemory) = 0;
    /// Makes the request cancelable: OnCancel of the callback is called once
    /// when it is cancelled. A request already cancelled has OnCancel called on
    /// the calling thread before MarkCancelable returns.
    STDMETHOD_(void, MarkCancelable)(IRequestCallbackCancel* pCancelCallback) = 0;
    /// S_OK: the request is not cancelable (any more);
    /// HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) once a cancel has started
    /// (OnCancel then owns the completion).
    STDMETHOD(UnmarkCancelable)() = 0;

protected:
    ~IWDFIoRequest() = default;
};

namespace trevalk::platform::com
{
#define TREVALK_INTERFACE_ID(Interface)                                                                      \
    template <> struct InterfaceId<Interface>                                                                \
    {                                                                                                        \
        static constexpr const IID& value = IID_##Interface;                                                 \
    };
TREVALK_INTERFACE_ID(IDriverEntry)
TREVALK_INTERFACE_ID(IPnpCallbackHardware)
TREVALK_INTERFACE_ID(IPnpCallback)
TREVALK_INTERFACE_ID(IRequestCallbackCancel)
TREVALK_INTERFACE_ID(IQueueCallbackDeviceIoControl)
TREVALK_INTERFACE_ID(IWDFObject)
TREVALK_INTERFACE_ID(IWDFDriver)
TREVALK_INTERFACE_ID(IWDFDeviceInitialize)
TREVALK_INTERFACE_ID(IWDFDevice)
TREVALK_INTERFACE_ID(IWDFIoQueue)
TREVALK_INTERFACE_ID(IWDFIoRequest)
TREVALK_INTERFACE_ID(IWDFMemory)
#undef TREVALK_INTERFACE_ID
} // namespace trevalk::platform::com
