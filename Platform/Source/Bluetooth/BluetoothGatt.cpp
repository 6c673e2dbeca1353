// The BluetoothGATT* calls: argument checks and the two-call buffer rules here,
// the protocol in BleDevice.
#include "BleDevice.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <cstddef>
#include <cstring>
#include <new>

using trevalk::platform::findHandleAs;
using trevalk::platform::removeHandle;
using trevalk::platform::ble::BleDevice;
using trevalk::platform::ble::BleRegistration;
using trevalk::platform::ble::Bytes;

namespace
{
// kMoreData answers a call that gives no buffer, kBufferTooSmall a buffer whose count or byte size
// is below what is needed, and kNotFound a list with no entries.
const HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kBufferTooSmall = HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER);

/// Hands out a list by the two-call rules: no buffer gives the count with
/// ERROR_MORE_DATA, a buffer too small gives ERROR_INVALID_USER_BUFFER, and
/// nothing is ever written past count entries.
template <class Item>
HRESULT copyList(const std::vector<Item>& items, USHORT count, Item* buffer, USHORT* actual)
{
    // The count is clamped to what a USHORT holds, so a list of 70000 items reports and copies
    // only 65535.
    const USHORT size = static_cast<USHORT>(items.size() > 0xFFFF ? 0xFFFF : items.size());
    *actual = size;
    // *actual is already set, so an empty list still reports 0 before ERROR_NOT_FOUND is returned,
    // whether or not a buffer was given.
    if (size == 0)
        return kNotFound;
    if (buffer == nullptr)
        return kMoreData;
    // Example with 3 items: count 2 gives ERROR_INVALID_USER_BUFFER with *actual 3; count 5 copies
    // 3 entries and leaves the other 2 slots untouched.
    if (count < size)
        return kBufferTooSmall;
    std::memcpy(buffer, items.data(), size * sizeof(Item));
    return S_OK;
}

/// A list buffer and its count must come together, and the count needs somewhere to go.
bool validListArguments(USHORT count, const void* buffer, const USHORT* actual)
{
    // Count 0 with no buffer (a size query) passes; count 4 with a null buffer, or count 0 with a
    // buffer, fails; a null actual always fails, since copyList writes through it on every path.
    return actual != nullptr && (buffer == nullptr) == (count == 0);
}

/// No C++ exception leaves a call of this C interface.
template <class Body> HRESULT guarded(Body body)
{
    // std::bad_alloc becomes E_OUTOFMEMORY and any other exception E_FAIL, so a throw from
    // BleDevice or from a vector copy reaches the caller as an HRESULT.
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        return E_FAIL;
    }
}

/// The frame of a call on a device handle: no C++ exception leaves it,
/// E_HANDLE when the handle is no open device, then E_INVALIDARG when the
/// arguments are not valid; otherwise body's result for the device.
template <class Body> HRESULT onDevice(HANDLE handle, bool validArguments, Body body)
{
    return guarded(
        [&]() -> HRESULT
        {
            // Holding the shared_ptr keeps the device object alive while body runs, whatever
            // happens to the handle in the meantime.
            const std::shared_ptr<BleDevice> device = findHandleAs<BleDevice>(handle);
            if (!device)
                return E_HANDLE;
            // validArguments was evaluated by the caller before this call, yet it is only
            // consulted after the lookup, so a bad handle reports E_HANDLE even when the arguments
            // are wrong too.
            if (!validArguments)
                return E_INVALIDARG;
            return body(*device);
        });
}

/// The size a value structure needs for size data bytes (never less than the structure).
template <class Value> std::size_t valueSize(std::size_t size)
{
    // When offsetof plus size falls below sizeof(Value), as it can for an empty or very short
    // value, the full structure size is reported instead.
    const std::size_t needed = offsetof(Value, Data) + size;
    return needed < sizeof(Value) ? sizeof(Value) : needed;
}

/// Reads an attribute's value for a value structure by the two-call rules:
/// the size that the structure needs goes to required (when given) and to
/// needed; no structure gives ERROR_MORE_DATA, one of bufferSize bytes that is
/// too small ERROR_INVALID_USER_BUFFER. A success: value fits into buffer.
template <class Value>
HRESULT readValue(BleDevice& device, USHORT attributeHandle, ULONG bufferSize, const Value* buffer,
                  USHORT* required, Bytes& value, std::size_t& needed)
{
    // The attribute is read on every call, including a size query without a buffer, so each of the
    // two calls does its own read and the second may see a different length than the first
    // reported.
    const HRESULT hr = device.read(attributeHandle, value);
    if (FAILED(hr))
        return hr;
    needed = valueSize<Value>(value.size());
    if (required != nullptr)
        *required = static_cast<USHORT>(needed);
    if (buffer == nullptr)
        return kMoreData;
    if (bufferSize < needed)
        return kBufferTooSmall;
    // hr is the read's own success code, passed through unchanged.
    return hr;
}
} // namespace

// The trailing unnamed ULONG is ignored.
HRESULT BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount,
                                 PBTH_LE_GATT_SERVICE ServicesBuffer, USHORT* ServicesBufferActual, ULONG)
{
    return onDevice(hDevice, validListArguments(ServicesBufferCount, ServicesBuffer, ServicesBufferActual),
                    [&](BleDevice& d) -> HRESULT
                    {
                        std::vector<BTH_LE_GATT_SERVICE> services;
                        // A failure from d.services is returned as it is, before
                        // *ServicesBufferActual is written, so on that path the count is left
                        // unchanged.
                        const HRESULT hr = d.services(services);
                        if (FAILED(hr))
                            return hr;
                        return copyList(services, ServicesBufferCount, ServicesBuffer, ServicesBufferActual);
                    });
}

HRESULT BluetoothGATTGetCharacteristics(HANDLE hDevice, PBTH_LE_GATT_SERVICE Service,
                                        USHORT CharacteristicsBufferCount,
                                        PBTH_LE_GATT_CHARACTERISTIC CharacteristicsBuffer,
                                        USHORT* CharacteristicsBufferActual, ULONG)
{
    return onDevice(
        hDevice,
        validListArguments(CharacteristicsBufferCount, CharacteristicsBuffer, CharacteristicsBufferActual),
        [&](BleDevice& d) -> HRESULT
        {
            std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
            // The same two-call rules apply as for services; a service with no characteristics
            // ends in ERROR_NOT_FOUND from copyList.
            const HRESULT hr = d.characteristics(Service, characteristics);
            if (FAILED(hr))
                return hr;
            return copyList(characteristics, CharacteristicsBufferCount, CharacteristicsBuffer,
                            CharacteristicsBufferActual);
        });
}

HRESULT BluetoothGATTGetDescriptors(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                    USHORT DescriptorsBufferCount, PBTH_LE_GATT_DESCRIPTOR DescriptorsBuffer,
                                    USHORT* DescriptorsBufferActual, ULONG)
{
    // A null Characteristic is refused with E_INVALIDARG here because the body dereferences it.
    return onDevice(hDevice,
                    Characteristic != nullptr && validListArguments(DescriptorsBufferCount, DescriptorsBuffer,
                                                                    DescriptorsBufferActual),
                    [&](BleDevice& d) -> HRESULT
                    {
                        std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
                        const HRESULT hr = d.descriptors(*Characteristic, descriptors);
                        if (FAILED(hr))
                            return hr;
                        return copyList(descriptors, DescriptorsBufferCount, DescriptorsBuffer,
                                        DescriptorsBufferActual);
                    });
}

HRESULT BluetoothGATTGetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            ULONG CharacteristicValueDataSize,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            USHORT* CharacteristicValueSizeRequired, ULONG)
{
    // Accepted shapes: a size query (no buffer, size 0, required given) or a fetch (a buffer with
    // a non-zero size, required optional); a buffer without a size, a size without a buffer, or
    // neither a buffer nor required gives E_INVALIDARG.
    return onDevice(hDevice,
                    Characteristic != nullptr &&
                        (CharacteristicValue == nullptr) == (CharacteristicValueDataSize == 0) &&
                        (CharacteristicValue != nullptr || CharacteristicValueSizeRequired != nullptr),
                    [&](BleDevice& d) -> HRESULT
                    {
                        Bytes value;
                        std::size_t needed = 0;
                        const HRESULT hr = readValue(d, Characteristic->CharacteristicValueHandle,
                                                     CharacteristicValueDataSize, CharacteristicValue,
                                                     CharacteristicValueSizeRequired, value, needed);
                        if (FAILED(hr))
                            return hr;
                        // This point is reached only with a buffer that readValue found large
                        // enough, so Data has room for value.size() bytes.
                        CharacteristicValue->DataSize = static_cast<ULONG>(value.size());
                        if (!value.empty())
                            std::memcpy(CharacteristicValue->Data, value.data(), value.size());
                        return S_OK;
                    });
}

HRESULT BluetoothGATTGetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        ULONG DescriptorValueDataSize,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue,
                                        USHORT* DescriptorValueSizeRequired, ULONG)
{
    return onDevice(
        hDevice,
        Descriptor != nullptr && (DescriptorValue == nullptr) == (DescriptorValueDataSize == 0) &&
            (DescriptorValue != nullptr || DescriptorValueSizeRequired != nullptr),
        [&](BleDevice& d) -> HRESULT
        {
            Bytes value;
            std::size_t needed = 0;
            const HRESULT hr = readValue(d, Descriptor->AttributeHandle, DescriptorValueDataSize,
                                         DescriptorValue, DescriptorValueSizeRequired, value, needed);
            if (FAILED(hr))
                return hr;
            // Clearing needed bytes zeroes the whole structure, union included, so fields of
            // descriptor types that are not decoded below read as false or zero.
            std::memset(DescriptorValue, 0, needed);
            DescriptorValue->DescriptorType = Descriptor->DescriptorType;
            DescriptorValue->DescriptorUuid = Descriptor->DescriptorUuid;
            // The first two value bytes are read little-endian: {0x03, 0x00} gives 3, a one-byte
            // value is used as it is, and an empty value gives 0.
            const std::uint16_t bits = value.size() >= 2
                                           ? static_cast<std::uint16_t>(value[0] | (value[1] << 8))
                                       : value.size() == 1 ? value[0]
                                                           : 0;
            // The type comes from the caller's Descriptor, not from the read; for example, a
            // Client Characteristic Configuration value of {0x02, 0x00} sets only
            // IsSubscribeToIndication, and other types such as a user description get only the raw
            // Data below.
            switch (Descriptor->DescriptorType)
            {
            case CharacteristicExtendedProperties:
                DescriptorValue->CharacteristicExtendedProperties.IsReliableWriteEnabled =
                    (bits & 0x0001) != 0;
                DescriptorValue->CharacteristicExtendedProperties.IsAuxiliariesWritable =
                    (bits & 0x0002) != 0;
                break;
            case ClientCharacteristicConfiguration:
                DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToNotification =
                    (bits & 0x0001) != 0;
                DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToIndication =
                    (bits & 0x0002) != 0;
                break;
            case ServerCharacteristicConfiguration:
                DescriptorValue->ServerCharacteristicConfiguration.IsBroadcast = (bits & 0x0001) != 0;
                break;
            default:
                break;
            }
            // The raw bytes are copied alongside any decoded flags, so the value read is visible
            // for every descriptor type.
            DescriptorValue->DataSize = static_cast<ULONG>(value.size());
            if (!value.empty())
                std::memcpy(DescriptorValue->Data, value.data(), value.size());
            return S_OK;
        });
}

HRESULT BluetoothGATTSetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue, ULONG)
{
    return onDevice(
        hDevice, Descriptor != nullptr && DescriptorValue != nullptr,
        [&](BleDevice& d) -> HRESULT
        {
            // The type is taken from DescriptorValue, not Descriptor, and it chooses how the bytes
            // to write are built.
            switch (DescriptorValue->DescriptorType)
            {
            case ClientCharacteristicConfiguration:
            {
                // Example: notification and indication both set give bits 3; this value goes to
                // writeClientConfiguration rather than a plain write.
                const std::uint16_t bits = static_cast<std::uint16_t>(
                    (DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToNotification ? 1 : 0) |
                    (DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToIndication ? 2 : 0));
                return d.writeClientConfiguration(Descriptor->AttributeHandle, bits);
            }
            case ServerCharacteristicConfiguration:
                // Written as two little-endian bytes, {1, 0} for broadcast and {0, 0} otherwise.
                return d.write(
                    Descriptor->AttributeHandle,
                    Bytes{static_cast<std::uint8_t>(
                              DescriptorValue->ServerCharacteristicConfiguration.IsBroadcast ? 1 : 0),
                          0});
            default:
                // Any other type writes DataSize raw bytes from Data as they stand.
                return d.write(
                    Descriptor->AttributeHandle,
                    Bytes(DescriptorValue->Data, DescriptorValue->Data + DescriptorValue->DataSize));
            }
        });
}

HRESULT BluetoothGATTSetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                            ULONG Flags)
{
    // Both pointers must be non-null; an unsupported write mode is detected only after the handle
    // and these checks pass, and it then gives ERROR_NOT_SUPPORTED.
    return onDevice(hDevice, Characteristic != nullptr && CharacteristicValue != nullptr,
                    [&](BleDevice& d) -> HRESULT
                    {
                        // Write commands, signed writes and queued (prepared) writes are not part of the bus.
                        if (ReliableWriteContext != 0 ||
                            (Flags & (BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE |
                                      BLUETOOTH_GATT_FLAG_SIGNED_WRITE)) != 0)
                            return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
                        return d.write(Characteristic->CharacteristicValueHandle, CharacteristicValue->Data,
                                       CharacteristicValue->DataSize);
                    });
}

HRESULT BluetoothGATTBeginReliableWrite(HANDLE hDevice,
                                        PBTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext, ULONG)
{
    // Only the context pointer is checked here; a null one gives E_INVALIDARG after the handle
    // check.
    return onDevice(hDevice, ReliableWriteContext != nullptr,
                    [&](BleDevice& d) { return d.beginReliableWrite(*ReliableWriteContext); });
}

HRESULT BluetoothGATTEndReliableWrite(HANDLE hDevice, BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                      ULONG)
{
    // No argument is refused here: the context value goes to endReliableWrite as the caller gave
    // it, and only the device handle is checked.
    return onDevice(hDevice, true, [&](BleDevice& d) { return d.endReliableWrite(ReliableWriteContext); });
}

HRESULT BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback, PVOID CallbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle, ULONG)
{
    // hService is looked up as a device handle; only CharacteristicValueChangedEvent is accepted,
    // and any other event type gives E_INVALIDARG.
    return onDevice(
        hService,
        EventType == CharacteristicValueChangedEvent && EventParameterIn != nullptr && Callback != nullptr &&
            pEventHandle != nullptr,
        [&](BleDevice& d) -> HRESULT
        {
            const auto* registration =
                static_cast<const BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(EventParameterIn);
            // An empty characteristic list is refused inside the body, after the handle check,
            // because reading it needs EventParameterIn to be dereferenced.
            if (registration->NumCharacteristics == 0)
                return E_INVALIDARG;
            // The characteristics are copied, so the caller's registration structure need not
            // outlive this call; dispatch matches notifications against this copy by value handle.
            std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics(registration->Characteristics,
                                                                    registration->Characteristics +
                                                                        registration->NumCharacteristics);
            HANDLE handle = nullptr;
            const HRESULT hr =
                d.registerValueChanged(std::move(characteristics), Callback, CallbackContext, handle);
            // On failure, including kAborted while the device is closing, *pEventHandle is left
            // untouched.
            if (FAILED(hr))
                return hr;
            *pEventHandle = handle;
            return S_OK;
        });
}

HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG)
{
    // This call is not framed by onDevice, because its handle names a registration rather than a
    // device.
    return guarded(
        [&]() -> HRESULT
        {
            auto registration = findHandleAs<BleRegistration>(EventHandle);
            // A failed lookup or a failed removal gives E_HANDLE; the local shared_ptr keeps the
            // registration alive for the steps below after its handle is gone.
            if (!registration || !removeHandle(EventHandle))
                return E_HANDLE;
            // A registration outlives a closed device handle; then there is nothing to stop.
            if (auto d = registration->device.lock())
                d->unregister(registration);
            // By S_OK, unregister has dropped the registration from the device's list and, unless
            // called on the receive thread, waited for a running callback of it to return, so the
            // callback does not run again afterwards.
            return S_OK;
        });
}
