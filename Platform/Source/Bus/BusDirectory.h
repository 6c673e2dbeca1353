// The simulated BLE bus, in one place for every stand-in that uses it: where
// the bus directory is, the device folders in it (one per paired device, named
// by its address in twelve upper-case hexadecimal digits, with `name`, an
// optional `services` and, while the device is in range, `att.sock`), the
// device paths of its GATT service interfaces, and the settings of the bus.
//
// Device paths of a GATT service interface that CreateFileA opens, in two forms:
//     /run/trevalk/ble/D0B5C2A01F3E#{A63928C5-F337-4181-9412-09B8A6D8826F}
// the device folder and the service UUID, which is what SetupAPI enumeration
// hands out; and the Windows-shaped
//     \\?\BTHLEDevice#{a63928c5-f337-4181-9412-09b8a6d8826f}_Dev_D0B5C2A01F3E
// whose address names a folder of the bus directory (matched without regard to
// case). Either way the folder's name is the address in twelve hex digits.
#pragma once

#include "wintypes.h"

#include <cstddef>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace bus
{

/// The token's GATT service, offered by every device unless its folder lists
/// its services in a file `services` (one UUID in braces a line).
extern const char* const kTokenServiceUuid;

/// The longest BLE name a device folder's `name` may give (a BLE device name
/// has at most 248 bytes); the rest of a longer file is not read.
constexpr std::size_t kMaxNameBytes = 248;

/// The largest `services` file that is read (64 KiB: 1680 lines of a UUID);
/// a longer one counts as no file.
constexpr std::size_t kMaxServicesBytes = 64 * 1024;

/// $TREVALK_BLE_DIR, or /run/trevalk/ble when it is unset or empty.
std::string busDirectory();

/// How long a request waits for the peripheral's answer: $TREVALK_BLE_ATT_TIMEOUT_MS
/// milliseconds, or 30000 (the ATT transaction time-out) when unset or not a number.
DWORD attTimeoutMilliseconds();

struct Device
{
    std::string address; ///< twelve upper-case hexadecimal digits
    std::string folder;  ///< absolute path of its folder
};

/// The paired devices, in address order.
std::vector<Device> devices();
/// The device's BLE name, at most kMaxNameBytes bytes without a trailing line
/// end; false when it has no readable `name`: none, or one that is no plain
/// file (a FIFO, a device, a folder), or one that cannot be read. Never waits
/// for the file. std::bad_alloc when memory runs out.
bool readName(const Device& device, std::string& name);
/// What a look at a device's attribute server found.
enum class Range
{
    In,  ///< it listens (also with its listen queue full)
    Out, ///< no socket, or nobody listens on it
    /// The look could not be made (no descriptor or no memory left):
    /// nothing is known; error is the Win32 code.
    Unknown
};

/// Whether the device is in range: its attribute server accepts
/// connections. error: the Win32 code of an Unknown look, else 0.
Range inRange(const Device& device, DWORD& error);
/// The service UUIDs the device offers (upper case, in braces): those its
/// `services` lists, or the token service when it has no readable one (as
/// for readName, or longer than kMaxServicesBytes). Never waits for the file.
/// std::bad_alloc when memory runs out.
std::vector<std::string> services(const Device& device);

/// The device's folder in the bus directory.
std::string deviceFolder(const std::string& address);
/// The Unix-domain socket of the attribute server in a device folder.
std::string attSocketPath(const std::string& folder);

/// The device path of a service interface of the device with this address
/// (twelve hex digits).
std::string devicePath(const std::string& address, const GUID& service);
/// Splits a device path of either form into the device folder, the address
/// (upper case) and the service UUID. False when the text is neither form.
bool parseDevicePath(const std::string& path, std::string& folder, std::string& address, GUID& service);

} // namespace bus
} // namespace platform
} // namespace trevalk
