/*
 * Wraps the Windows Bluetooth LE GATT calls around one device handle opened with CreateFileA. List
 * queries share a two-call pattern (ask for the count, size the vector, fetch), and value reads go
 * through a zeroed, 8-byte-aligned buffer sized by a first call. Value-changed registrations live
 * in a map keyed by attribute handle and guarded by a mutex. The address of that Events struct is
 * the context the system hands back to onEvent, which finds the listener under the lock and calls
 * it outside the lock. close ends every registration before closing the handle, and two helpers
 * format UUIDs and byte buffers for log lines.
 */
#include "wq/socket/bluetooth/WQBluetoothWrapper.h"

#include "Foundation/StringFunctions.h"

#include "wq/WQWideText.h"

#include <objbase.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <new>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{

namespace
{
void printError(const std::string& text)
{
    std::cerr << text << std::endl;
}

bool queryResultAcceptable(HRESULT hr)
{
    // The sizing call passes no buffer, so a report of more data is the expected answer; S_OK is
    // taken as well.
    return hr == S_OK || hr == HRESULT_FROM_WIN32(ERROR_MORE_DATA);
}

/// A two-call list query: learn the count, size the list, fetch.
template <class Item, class Query> bool queryList(std::vector<Item>& items, Query query)
{
    items.clear();
    USHORT count = 0;
    if (!queryResultAcceptable(query(0, nullptr, &count)))
        return false;
    // An empty list is a success with no second call.
    if (count == 0)
        return true;
    items.resize(count);
    USHORT actual = 0;
    // The second call must succeed outright: anything but S_OK means the list
    // was not filled, and a count beyond the buffer would be garbage.
    if (query(count, items.data(), &actual) != S_OK || actual > count)
    {
        items.clear();
        return false;
    }
    // The list can shrink to what was filled: a count of 5 with 3 returned leaves 3 items.
    items.resize(actual);
    return true;
}

/// A two-call value query into a zeroed buffer of the reported size; the value
/// is taken only if its DataSize fits the buffer that was allocated for it.
template <class Value, class Query> bool queryValue(std::vector<std::uint8_t>& bytes, Query query)
{
    USHORT required = 0;
    if (!queryResultAcceptable(query(0, nullptr, &required)))
        return false;
    // The buffer is never smaller than the value struct itself, so DataSize can be read even when
    // the reported size is smaller.
    const std::size_t size = required < sizeof(Value) ? sizeof(Value) : required;
    // Windows-sized buffers hold a ULONG first: keep the storage aligned for it.
    std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[(size + 7) / 8]());
    auto* value = reinterpret_cast<Value*>(storage.get());
    if (query(static_cast<ULONG>(size), value, &required) != S_OK)
        return false;
    // The bytes past the Data offset bound DataSize, so a size the system reports larger than the
    // buffer is refused rather than read past its end.
    if (value->DataSize > size - offsetof(Value, Data))
        return false;
    bytes.assign(value->Data, value->Data + value->DataSize);
    return true;
}
} // namespace

WQLEEvent::WQLEEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic, Listener listener,
                     BLUETOOTH_GATT_EVENT_HANDLE registration)
    : mCharacteristic(characteristic), mListener(std::move(listener)), mRegistration(registration)
{
}

WQBluetoothWrapper::WQBluetoothWrapper() : mDevice(INVALID_HANDLE_VALUE) {}

WQBluetoothWrapper::~WQBluetoothWrapper()
{
    // Closing ends the registrations whose context is the address of mEvents before that member is
    // destroyed.
    if (isOpen())
        close();
}

bool WQBluetoothWrapper::open(const std::string& devicePath)
{
    // Reopening first closes the old handle, which also ends its registrations.
    if (isOpen())
        close();
    mDevice = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed CreateFileA leaves INVALID_HANDLE_VALUE, so the result is false.
    return isOpen();
}

bool WQBluetoothWrapper::close()
{
    if (!isOpen())
        return false;
    // The map is copied under the lock and unregistered from outside it: unregisterEvent takes the
    // same non-recursive mutex, so holding it here would deadlock.
    std::map<USHORT, std::shared_ptr<WQLEEvent>> registered;
    {
        std::lock_guard<std::mutex> guard(mEvents.lock);
        registered = mEvents.byHandle;
    }
    for (const auto& entry : registered)
        unregisterEvent(entry.second->characteristic());
    // The handle is closed even when some unregistration failed.
    const bool closed = CloseHandle(mDevice) != FALSE;
    // The handle is cleared even if CloseHandle failed, so isOpen reports closed either way.
    mDevice = INVALID_HANDLE_VALUE;
    return closed;
}

bool WQBluetoothWrapper::isOpen()
{
    return mDevice != INVALID_HANDLE_VALUE;
}

bool WQBluetoothWrapper::getServices(std::vector<BTH_LE_GATT_SERVICE>& services)
{
    return queryList(
        services, [this](USHORT count, PBTH_LE_GATT_SERVICE buffer, USHORT* actual)
        { return BluetoothGATTGetServices(mDevice, count, buffer, actual, BLUETOOTH_GATT_FLAG_NONE); });
}

bool WQBluetoothWrapper::getCharacteristics(const BTH_LE_GATT_SERVICE& service,
                                            std::vector<BTH_LE_GATT_CHARACTERISTIC>& characteristics)
{
    // The API takes a non-const pointer, so a local copy is passed.
    BTH_LE_GATT_SERVICE parent = service;
    return queryList(characteristics,
                     [this, &parent](USHORT count, PBTH_LE_GATT_CHARACTERISTIC buffer, USHORT* actual)
                     {
                         return BluetoothGATTGetCharacteristics(mDevice, &parent, count, buffer, actual,
                                                                BLUETOOTH_GATT_FLAG_NONE);
                     });
}

bool WQBluetoothWrapper::getDescriptors(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                                        std::vector<BTH_LE_GATT_DESCRIPTOR>& descriptors)
{
    BTH_LE_GATT_CHARACTERISTIC parent = characteristic;
    return queryList(descriptors,
                     [this, &parent](USHORT count, PBTH_LE_GATT_DESCRIPTOR buffer, USHORT* actual) {
                         return BluetoothGATTGetDescriptors(mDevice, &parent, count, buffer, actual,
                                                            BLUETOOTH_GATT_FLAG_NONE);
                     });
}

bool WQBluetoothWrapper::getDescriptorValue(const BTH_LE_GATT_DESCRIPTOR& descriptor, Bytes& value)
{
    BTH_LE_GATT_DESCRIPTOR target = descriptor;
    const bool ok = queryValue<BTH_LE_GATT_DESCRIPTOR_VALUE>(
        value,
        [this, &target](ULONG size, PBTH_LE_GATT_DESCRIPTOR_VALUE buffer, USHORT* required)
        {
            // The descriptor is read from the device itself; characteristic reads below use
            // BLUETOOTH_GATT_FLAG_NONE.
            return BluetoothGATTGetDescriptorValue(mDevice, &target, size, buffer, required,
                                                   BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE);
        });
    if (!ok)
        printError("Can't read descriptor value from " + uuidToString(descriptor.DescriptorUuid));
    return ok;
}

bool WQBluetoothWrapper::setDescriptorValue(const BTH_LE_GATT_DESCRIPTOR& descriptor,
                                            const BTH_LE_GATT_DESCRIPTOR_VALUE& value)
{
    BTH_LE_GATT_DESCRIPTOR target = descriptor;
    BTH_LE_GATT_DESCRIPTOR_VALUE written = value;
    return BluetoothGATTSetDescriptorValue(mDevice, &target, &written, BLUETOOTH_GATT_FLAG_NONE) == S_OK;
}

bool WQBluetoothWrapper::writeCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                                             const Bytes& bytes)
{
    BTH_LE_GATT_RELIABLE_WRITE_CONTEXT context = 0;
    // A failed bracket start ends the write before any value is built.
    if (FAILED(BluetoothGATTBeginReliableWrite(mDevice, &context, BLUETOOTH_GATT_FLAG_NONE)))
    {
        printError("Error of allocation in memory");
        return false;
    }
    bool ok = false;
    // A value of up to kInlineValueSize bytes (every chunk) is built on the
    // stack; only its size field and data are written.
    constexpr std::size_t kInlineValueSize = 512;
    // Values of up to 512 bytes are built on the stack. A 600-byte value instead takes (Data
    // offset + 600 + 7) / 8 heap words.
    alignas(BTH_LE_GATT_CHARACTERISTIC_VALUE)
        std::uint8_t inlineStorage[offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + kInlineValueSize];
    std::unique_ptr<std::uint64_t[]> heapStorage;
    void* storage = inlineStorage;
    if (bytes.size() > kInlineValueSize)
    {
        const std::size_t size = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + bytes.size();
        // With nothrow, a failed allocation leaves storage null: the write is skipped, ok stays
        // false and no message is printed.
        heapStorage.reset(new (std::nothrow) std::uint64_t[(size + 7) / 8]);
        storage = heapStorage.get();
    }
    if (storage != nullptr)
    {
        auto* value = static_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(storage);
        value->DataSize = static_cast<ULONG>(bytes.size());
        if (!bytes.empty())
            std::memcpy(value->Data, bytes.data(), bytes.size());
        BTH_LE_GATT_CHARACTERISTIC target = characteristic;
        // The value goes as an acknowledged write request of its own; the
        // bracket's context is not handed to it.
        ok =
            BluetoothGATTSetCharacteristicValue(mDevice, &target, value, 0, BLUETOOTH_GATT_FLAG_NONE) == S_OK;
        if (!ok)
            printError("Can't write value to characteristic");
    }
    // The bracket is always ended, whether or not the value was written, and its result is
    // ignored.
    BluetoothGATTEndReliableWrite(mDevice, context, BLUETOOTH_GATT_FLAG_NONE);
    return ok;
}

bool WQBluetoothWrapper::readCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& characteristic, Bytes& bytes)
{
    BTH_LE_GATT_CHARACTERISTIC target = characteristic;
    const bool ok = queryValue<BTH_LE_GATT_CHARACTERISTIC_VALUE>(
        bytes,
        [this, &target](ULONG size, PBTH_LE_GATT_CHARACTERISTIC_VALUE buffer, USHORT* required)
        {
            return BluetoothGATTGetCharacteristicValue(mDevice, &target, size, buffer, required,
                                                       BLUETOOTH_GATT_FLAG_NONE);
        });
    if (!ok)
        printError("Can't read value from characteristic");
    return ok;
}

bool WQBluetoothWrapper::registerEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                                       WQLEEvent::Listener listener)
{
    bool registered = false;
    {
        std::lock_guard<std::mutex> guard(mEvents.lock);
        registered = mEvents.byHandle.count(characteristic.AttributeHandle) != 0;
    }
    // An earlier registration for this handle is ended first; if that fails, it stays in place and
    // false is returned.
    if (registered && !unregisterEvent(characteristic))
        return false;

    // The registration is zeroed and names exactly one characteristic.
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
    registration.NumCharacteristics = 1;
    registration.Characteristics[0] = characteristic;
    BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
    // &mEvents becomes the callback context, so onEvent reaches the map without a wrapper pointer.
    if (BluetoothGATTRegisterEvent(mDevice, CharacteristicValueChangedEvent, &registration,
                                   &WQBluetoothWrapper::onEvent, &mEvents, &handle,
                                   BLUETOOTH_GATT_FLAG_NONE) != S_OK)
        return false;
    // The entry is added only after the system accepted the registration. An event arriving in
    // between finds no entry, and onEvent drops it.
    auto event = std::make_shared<WQLEEvent>(characteristic, std::move(listener), handle);
    std::lock_guard<std::mutex> guard(mEvents.lock);
    mEvents.byHandle[characteristic.AttributeHandle] = event;
    return true;
}

bool WQBluetoothWrapper::unregisterEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic)
{
    std::shared_ptr<WQLEEvent> event;
    {
        std::lock_guard<std::mutex> guard(mEvents.lock);
        // The entry is looked up under the lock, but the system call below runs without it;
        // onEvent takes the same lock.
        auto it = mEvents.byHandle.find(characteristic.AttributeHandle);
        if (it != mEvents.byHandle.end())
            event = it->second;
    }
    if (!event)
    {
        printError("Event for characteristic not found!");
        return false;
    }
    if (BluetoothGATTUnregisterEvent(event->registration(), BLUETOOTH_GATT_FLAG_NONE) != S_OK)
        return false;
    std::lock_guard<std::mutex> guard(mEvents.lock);
    auto it = mEvents.byHandle.find(characteristic.AttributeHandle);
    // The entry is erased only if it is still this registration: a registerEvent that ran
    // meanwhile may have stored a newer one, which must stay.
    if (it != mEvents.byHandle.end() && it->second == event)
        mEvents.byHandle.erase(it);
    return true;
}

void CALLBACK WQBluetoothWrapper::onEvent(BTH_LE_GATT_EVENT_TYPE, PVOID parameter, PVOID context)
{
    if (parameter == nullptr || context == nullptr)
        return;
    auto* changed = static_cast<PBLUETOOTH_GATT_VALUE_CHANGED_EVENT>(parameter);
    // Events without a value, or with an empty one, are dropped before the map is searched.
    if (changed->CharacteristicValue == nullptr || changed->CharacteristicValue->DataSize == 0)
        return;
    auto* events = static_cast<Events*>(context);
    std::shared_ptr<WQLEEvent> event;
    {
        std::lock_guard<std::mutex> guard(events->lock);
        auto it = events->byHandle.find(changed->ChangedAttributeHandle);
        if (it == events->byHandle.end())
            return;
        // Holding a shared_ptr copy lets the listener run outside the lock, and keeps the event
        // alive even if it is erased from the map meanwhile.
        event = it->second;
    }
    const PBTH_LE_GATT_CHARACTERISTIC_VALUE value = changed->CharacteristicValue;
    // The listener gets its own copy of the value bytes, not the system's buffer.
    const std::vector<std::uint8_t> bytes(value->Data, value->Data + value->DataSize);
    event->listener()(event->characteristic(), bytes);
}

std::string uuidToString(const BTH_LE_UUID& uuid)
{
    if (uuid.IsShortUuid)
        return encodeHexNumber(uuid.Value.ShortUuid);
    LPOLESTR wide = nullptr;
    // A conversion failure yields an empty string.
    if (StringFromCLSID(uuid.Value.LongUuid, &wide) != S_OK || wide == nullptr)
        return std::string();
    const std::string text = wideToAnsi(wide, std::char_traits<WCHAR>::length(wide));
    // The string from StringFromCLSID is COM-allocated and must be freed with CoTaskMemFree.
    CoTaskMemFree(wide);
    return text;
}

std::string bytesToHex(const std::vector<std::uint8_t>& bytes)
{
    // A 300-byte buffer shows its first 256 bytes, followed by "... 300 bytes".
    const std::size_t shown = std::min(bytes.size(), kMaxHexBytes);
    std::string text;
    // Each shown byte takes three characters (two digits and a space), plus room for the suffix.
    text.reserve(shown * 3 + 32);
    for (std::size_t i = 0; i < shown; ++i)
    {
        appendHexByte(text, bytes[i], HexCase::Lower);
        text += ' ';
    }
    if (shown < bytes.size())
        text += "... " + std::to_string(bytes.size()) + " bytes";
    return text;
}

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
