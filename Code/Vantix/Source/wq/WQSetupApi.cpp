/*
 * Wraps SetupAPI device-information sets. WQSetupApi owns one set, built either over the present
 * Bluetooth LE interfaces or over every class under an enumerator, and destroys it with itself.
 * devices() walks the set by index into DeviceInfo objects, each holding the set handle and a copy
 * of its SP_DEVINFO_DATA. A DeviceInfo lists its interfaces of a class as DeviceInterface objects
 * and reads properties through rawProperty, whose UTF-16 units the string, string-list and 32-bit
 * readers then reinterpret.
 */
#include "wq/WQSetupApi.h"

#include "wq/WQWideText.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Setup
{

WQSetupApi::DeviceInfo::DeviceInterface::DeviceInterface(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& data)
    : mSet(set), mData(data)
{
}

WQSetupApi::DeviceInfo::DeviceInterface::~DeviceInterface() {}

bool WQSetupApi::DeviceInfo::DeviceInterface::devicePath(std::string& path) const
{
    // The API takes a non-const pointer, so a local copy leaves the stored data unchanged.
    SP_DEVICE_INTERFACE_DATA data = mData;
    DWORD required = 0;
    // The first call sizes the block: with no buffer it fails with ERROR_INSUFFICIENT_BUFFER and
    // reports the needed byte count; any other error ends the read.
    if (!SetupDiGetDeviceInterfaceDetailA(mSet, &data, nullptr, 0, &required, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // A size below the fixed header would leave no room for cbSize and the path.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(GlobalAlloc(GPTR, required));
    if (detail == nullptr)
        return false;
    // cbSize must hold the size of the fixed structure, not of the whole block.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const bool ok =
        SetupDiGetDeviceInterfaceDetailA(mSet, &data, detail, required, nullptr, nullptr) != FALSE;
    if (ok)
    {
        // Never read past the block, even if the path were not terminated.
        const std::size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
    }
    GlobalFree(detail);
    return ok;
}

WQSetupApi::DeviceInfo::DeviceInfo(HDEVINFO set, const SP_DEVINFO_DATA& data) : mSet(set), mData(data) {}

WQSetupApi::DeviceInfo::~DeviceInfo() {}

bool WQSetupApi::DeviceInfo::rawProperty(const DEVPROPKEY& key, std::u16string& value) const
{
    SP_DEVINFO_DATA data = mData;
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    if (!SetupDiGetDevicePropertyW(mSet, &data, &key, &type, nullptr, 0, &required, 0) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<BYTE> buffer(required);
    if (!SetupDiGetDevicePropertyW(mSet, &data, &key, &type, buffer.data(), required, &required, 0))
        return false;
    // The second call may report a different size; clamping keeps the decode inside the buffer.
    const std::size_t size = std::min<std::size_t>(required, buffer.size());
    value.clear();
    // Each byte pair makes one little-endian unit: bytes 0x41 0x00 give u'A'; with 5 bytes the
    // fifth is dropped.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        value.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
    return true;
}

bool WQSetupApi::DeviceInfo::stringProperty(const DEVPROPKEY& key, std::string& value) const
{
    std::u16string raw;
    if (!rawProperty(key, raw))
        return false;
    // The text stops at the first NUL; with none, the whole decoded value is converted.
    value = wideToAnsi(raw.data(), raw.find(u'\0') == std::u16string::npos ? raw.size() : raw.find(u'\0'));
    return true;
}

bool WQSetupApi::DeviceInfo::stringListProperty(const DEVPROPKEY& key, std::list<std::string>& values) const
{
    std::u16string raw;
    if (!rawProperty(key, raw))
        return false;
    values.clear();
    std::size_t start = 0;
    while (start < raw.size())
    {
        std::size_t end = raw.find(u'\0', start);
        if (end == std::u16string::npos)
            end = raw.size();
        // An empty string marks the list's end, so units for "a\0\0b\0" yield only "a".
        if (end == start)
            break;
        values.push_back(wideToAnsi(raw.data() + start, end - start));
        start = end + 1;
    }
    return true;
}

bool WQSetupApi::DeviceInfo::uint32Property(const DEVPROPKEY& key, std::uint32_t& value) const
{
    std::u16string raw;
    if (!rawProperty(key, raw))
        return false;
    // A value shorter than four bytes is no number: reading it would run past it.
    if (raw.size() < 2)
        return false;
    // Units 0x5678 then 0x1234 give 0x12345678, the same as the raw bytes 78 56 34 12 read
    // little-endian.
    value = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 16);
    return true;
}

std::list<std::shared_ptr<WQSetupApi::DeviceInfo::DeviceInterface>>
WQSetupApi::DeviceInfo::interfaces(const GUID& interfaceClass) const
{
    std::list<std::shared_ptr<DeviceInterface>> found;
    SP_DEVINFO_DATA device = mData;
    for (DWORD index = 0;; ++index)
    {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        // Any failure, including running past the last interface, ends the list.
        if (!SetupDiEnumDeviceInterfaces(mSet, &device, &interfaceClass, index, &data))
            break;
        found.push_back(std::make_shared<DeviceInterface>(mSet, data));
    }
    return found;
}

WQSetupApi::WQSetupApi()
    : mSet(SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
{
}

WQSetupApi::WQSetupApi(const std::string& enumerator)
    : mSet(SetupDiGetClassDevsA(nullptr, enumerator.c_str(), nullptr,
                                DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE))
{
}

WQSetupApi::~WQSetupApi()
{
    // A failed SetupDiGetClassDevsA leaves INVALID_HANDLE_VALUE, which must not be destroyed.
    if (isValid())
        SetupDiDestroyDeviceInfoList(mSet);
}

bool WQSetupApi::isValid() const
{
    return mSet != INVALID_HANDLE_VALUE;
}

std::list<std::shared_ptr<WQSetupApi::DeviceInfo>> WQSetupApi::devices() const
{
    std::list<std::shared_ptr<DeviceInfo>> found;
    // An invalid set gives an empty list without calling into SetupAPI.
    if (!isValid())
        return found;
    for (DWORD index = 0;; ++index)
    {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(mSet, index, &data))
            break;
        found.push_back(std::make_shared<DeviceInfo>(mSet, data));
    }
    return found;
}

} // namespace Setup
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
