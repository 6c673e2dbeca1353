#include "setupapi.h"

#include "../Base/NoExceptions.h"
#include "../Bus/BusDirectory.h"
#include "../Bus/LinkLosses.h"
#include "../Text/GuidText.h"
#include "SetupSeam.h"
#include "winbase_error.h"
#include "winerror.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{
using trevalk::platform::bus::Device;
using trevalk::platform::setup::SetupAllocation;
namespace bus = trevalk::platform::bus;

std::atomic<trevalk::platform::setup::AllocationStep> gAllocationStep{nullptr};

/// The test's step at an allocation point, if one is set.
void allocating(SetupAllocation point)
{
    if (const trevalk::platform::setup::AllocationStep step = gAllocationStep.load())
        step(point);
}

// Setup class of Bluetooth devices.
constexpr GUID kBluetoothClass = {
    0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};

constexpr DWORD kNodeStatusPresent =
    DN_DRIVER_LOADED | DN_STARTED | DN_DISABLEABLE | DN_NT_ENUMERATOR | DN_NT_DRIVER;

struct Interface
{
    GUID interfaceClass;
    std::string path;
};

struct Entry
{
    Device device;
    std::string instanceId;
    bool isChild = false;
    std::vector<Interface> interfaces;
};

struct DeviceSet
{
    std::vector<Entry> entries;
};

// The open device sets. Never destroyed: a driver thread may still close its
// set while static destructors run at exit.
struct OpenSets
{
    std::mutex lock;
    std::set<DeviceSet*> sets;
};

OpenSets& openSets()
{
    static OpenSets* instance = new OpenSets;
    return *instance;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string deviceInstanceId(const Device& device)
{
    return "BTHLE\\DEV_" + device.address;
}

std::string childInstanceId(const Device& device, const std::string& serviceUuid)
{
    return "BTHLEDEVICE\\" + serviceUuid + "_DEV_" + device.address;
}

// Every entry of the bus: each device, and one child per GATT service it offers.
std::vector<Entry> allEntries()
{
    allocating(SetupAllocation::DeviceList);
    std::vector<Entry> entries;
    for (const Device& device : bus::devices())
    {
        Entry parent{
            device, deviceInstanceId(device), false, {{GUID_BLUETOOTHLE_DEVICE_INTERFACE, device.folder}}};
        entries.push_back(parent);
        for (const std::string& uuid : bus::services(device))
        {
            GUID service{};
            if (!trevalk::platform::parseGuid(uuid, service))
                continue;
            entries.push_back(
                {device, childInstanceId(device, uuid), true, {{service, device.folder + "#" + uuid}}});
        }
    }
    return entries;
}

DeviceSet* lookup(HDEVINFO set)
{
    OpenSets& open = openSets();
    std::lock_guard<std::mutex> lock(open.lock);
    auto* candidate = static_cast<DeviceSet*>(set);
    return open.sets.count(candidate) ? candidate : nullptr;
}

// The entry that SetupDiEnumDeviceInfo handed out for data.
const Entry* entryOf(DeviceSet* set, const SP_DEVINFO_DATA* data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 ||
        data->DevInst > set->entries.size())
        return nullptr;
    return &set->entries[data->DevInst - 1];
}

std::u16string toUtf16(const std::string& text)
{
    if (text.empty())
        return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(count), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
    return wide;
}

std::vector<BYTE> wideBytes(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text)
    {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

std::vector<BYTE> stringValue(const std::string& text)
{
    return wideBytes(toUtf16(text) + u'\0');
}

std::vector<BYTE> stringListValue(const std::vector<std::string>& texts)
{
    std::u16string list;
    for (const auto& text : texts)
        list += toUtf16(text) + u'\0';
    return wideBytes(list + u'\0');
}

/// Writes value little-endian into the four bytes of bytes.
void putUint32(std::vector<BYTE>& bytes, DWORD value)
{
    for (std::size_t i = 0; i < sizeof value; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

// Whether the device reads as connected now. A link that this process lost
// reads as disconnected once, even when the peripheral is back already.
// delivering: the caller's buffer takes the value (not a size query), so the
// reading reports what it shows: a loss reported as disconnected is
// forgotten, and a reading out of range reports as gone every link whose
// latest request took its tick before the look ended, so their losses are
// retired. False, with error set, when the look could not be made (no
// descriptor left): nothing is known then, and nothing is taken or retired.
bool connectedNow(const Device& device, bool delivering, bool& connected, DWORD& error)
{
    const bus::Range range = bus::inRange(device, error);
    if (range == bus::Range::Unknown)
        return false;
    const std::shared_ptr<bus::LinkRecord> links = bus::existingLinkRecord(device.address);
    if (!delivering)
        connected = range == bus::Range::In && !(links && links->lossNoted());
    else if (range == bus::Range::Out)
    {
        // The clock is read once the look is over: the commands of every
        // request that took its tick before hear of this reading.
        if (links)
            links->retire(links->now());
        connected = false;
    }
    else
        connected = !(links && links->takeLoss());
    return true;
}

// The property's value in its Windows form, read from the folder now:
// ERROR_SUCCESS, ERROR_NOT_FOUND for a property that the entry does not
// have, or the error of a look that could not be made. delivering: as for
// connectedNow.
DWORD propertyOf(const Entry& entry, const DEVPROPKEY& key, DEVPROPTYPE& type, std::vector<BYTE>& value,
                 bool delivering)
{
    allocating(SetupAllocation::PropertyValue);
    if (key == DEVPKEY_Device_DevNodeStatus)
    {
        type = DEVPROP_TYPE_UINT32;
        // The room first: a loss that the reading takes must reach the caller.
        value.assign(sizeof(DWORD), 0);
        bool connected = false;
        DWORD error = ERROR_SUCCESS;
        if (!connectedNow(entry.device, delivering, connected, error))
            return error;
        putUint32(value, kNodeStatusPresent | (connected ? 0 : DN_DEVICE_DISCONNECTED));
        return ERROR_SUCCESS;
    }
    if (entry.isChild)
        return ERROR_NOT_FOUND;
    if (key == DEVPKEY_Device_FriendlyName)
    {
        std::string name;
        if (!bus::readName(entry.device, name))
            return ERROR_NOT_FOUND;
        type = DEVPROP_TYPE_STRING;
        value = stringValue(name);
        return ERROR_SUCCESS;
    }
    if (key == DEVPKEY_Device_HardwareIds)
    {
        type = DEVPROP_TYPE_STRING_LIST;
        value = stringListValue({"BTHLE\\Dev_" + lower(entry.device.address)});
        return ERROR_SUCCESS;
    }
    if (key == DEVPKEY_Device_Children)
    {
        std::vector<std::string> children;
        for (const std::string& uuid : bus::services(entry.device))
            children.push_back(childInstanceId(entry.device, uuid));
        if (children.empty())
            return ERROR_NOT_FOUND;
        type = DEVPROP_TYPE_STRING_LIST;
        value = stringListValue(children);
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
}
} // namespace

namespace trevalk
{
namespace platform
{
namespace setup
{
AllocationStep setAllocationStep(AllocationStep step)
{
    return gAllocationStep.exchange(step);
}
} // namespace setup
} // namespace platform
} // namespace trevalk

namespace
{
// The calls' work. Memory running out throws std::bad_alloc here, which the
// calls below turn into their failure.

HDEVINFO getClassDevs(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags)
{
    (void)parent;
    if (!(flags & DIGCF_ALLCLASSES) && classGuid == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<Entry> entries = allEntries();
    if (enumerator != nullptr)
    {
        const std::string wanted = upper(enumerator);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return upper(e.instanceId) != wanted; }),
                      entries.end());
        if (entries.empty())
        {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!(flags & DIGCF_ALLCLASSES))
    {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e)
                                     {
                                         return std::none_of(e.interfaces.begin(), e.interfaces.end(),
                                                             [&](const Interface& i)
                                                             { return i.interfaceClass == *classGuid; });
                                     }),
                      entries.end());
    }
    allocating(SetupAllocation::NewSet);
    // Held here until the open sets hold it, so that it goes when they cannot take it.
    std::unique_ptr<DeviceSet> set(new DeviceSet{std::move(entries)});
    OpenSets& open = openSets();
    std::lock_guard<std::mutex> lock(open.lock);
    allocating(SetupAllocation::OpenSets);
    open.sets.insert(set.get());
    SetLastError(ERROR_SUCCESS);
    return set.release();
}

BOOL destroyDeviceInfoList(HDEVINFO handle)
{
    OpenSets& open = openSets();
    std::lock_guard<std::mutex> lock(open.lock);
    auto* set = static_cast<DeviceSet*>(handle);
    if (open.sets.erase(set) == 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete set;
    return TRUE;
}

BOOL enumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data)
{
    DeviceSet* set = lookup(handle);
    if (set == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA))
    {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (index >= set->entries.size())
    {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = kBluetoothClass;
    data->DevInst = index + 1;
    data->Reserved = 0;
    return TRUE;
}

BOOL enumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, const GUID* interfaceClass, DWORD index,
                          PSP_DEVICE_INTERFACE_DATA data)
{
    DeviceSet* set = lookup(handle);
    if (set == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (interfaceClass == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    {
        SetLastError(data == nullptr || interfaceClass == nullptr ? ERROR_INVALID_PARAMETER
                                                                  : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const Entry* only = nullptr;
    if (device != nullptr && (only = entryOf(set, device)) == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD seen = 0;
    for (std::size_t e = 0; e < set->entries.size(); ++e)
    {
        const Entry& entry = set->entries[e];
        if (only != nullptr && only != &entry)
            continue;
        for (std::size_t i = 0; i < entry.interfaces.size(); ++i)
        {
            if (entry.interfaces[i].interfaceClass != *interfaceClass || seen++ != index)
                continue;
            data->InterfaceClassGuid = *interfaceClass;
            data->Flags = SPINT_ACTIVE;
            // Which entry and interface this is, for the detail query.
            data->Reserved = (static_cast<ULONG_PTR>(e + 1) << 16) | i;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL getDeviceInterfaceDetail(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                              PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                              PDWORD requiredSize, PSP_DEVINFO_DATA device)
{
    DeviceSet* set = lookup(handle);
    if (set == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t e = (data->Reserved >> 16);
    const std::size_t i = data->Reserved & 0xFFFF;
    if (e == 0 || e > set->entries.size() || i >= set->entries[e - 1].interfaces.size())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = set->entries[e - 1].interfaces[i].path;
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr)
        *requiredSize = needed;
    if (detail == nullptr || detailSize < needed)
    {
        SetLastError(detail == nullptr && detailSize != 0 ? ERROR_INVALID_USER_BUFFER
                                                          : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
    {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    if (device != nullptr && device->cbSize == sizeof(SP_DEVINFO_DATA))
    {
        device->ClassGuid = kBluetoothClass;
        device->DevInst = static_cast<DWORD>(e);
    }
    return TRUE;
}

BOOL getDeviceProperty(HDEVINFO handle, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                       DEVPROPTYPE* propertyType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize,
                       DWORD flags)
{
    DeviceSet* set = lookup(handle);
    if (set == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const Entry* entry = entryOf(set, device);
    if (entry == nullptr || key == nullptr || propertyType == nullptr || flags != 0 ||
        (buffer == nullptr && bufferSize != 0))
    {
        SetLastError(entry == nullptr ? ERROR_INVALID_DATA
                                      : (flags != 0 ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    std::vector<BYTE> value;
    // The node status is four bytes: a call with room for them takes it; one
    // without is a size query, which leaves a recorded link loss in place.
    const bool delivering = bufferSize >= sizeof(DWORD);
    const DWORD failure = propertyOf(*entry, *key, type, value, delivering);
    if (failure != ERROR_SUCCESS)
    {
        SetLastError(failure);
        return FALSE;
    }
    *propertyType = type;
    if (requiredSize != nullptr)
        *requiredSize = static_cast<DWORD>(value.size());
    if (bufferSize < value.size())
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, value.data(), value.size());
    return TRUE;
}

using trevalk::platform::withoutExceptions;
} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags)
{
    return withoutExceptions(INVALID_HANDLE_VALUE,
                             [&] { return getClassDevs(classGuid, enumerator, parent, flags); });
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    return withoutExceptions(FALSE, [&] { return destroyDeviceInfoList(handle); });
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data)
{
    return withoutExceptions(FALSE, [&] { return enumDeviceInfo(handle, index, data); });
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, const GUID* interfaceClass,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data)
{
    return withoutExceptions(FALSE, [&]
                             { return enumDeviceInterfaces(handle, device, interfaceClass, index, data); });
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device)
{
    return withoutExceptions(
        FALSE,
        [&] { return getDeviceInterfaceDetail(handle, data, detail, detailSize, requiredSize, device); });
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                               DEVPROPTYPE* propertyType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize,
                               DWORD flags)
{
    return withoutExceptions(FALSE,
                             [&] {
                                 return getDeviceProperty(handle, device, key, propertyType, buffer,
                                                          bufferSize, requiredSize, flags);
                             });
}
