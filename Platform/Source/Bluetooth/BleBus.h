// The simulated BLE bus as the central sees it: where the bus directory is, how a
// device path names a device folder, and the settings of the BLE stand-in.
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

#include <string>

namespace trevalk
{
namespace platform
{
namespace ble
{

/// $TREVALK_BLE_DIR, or /run/trevalk/ble when it is unset or empty.
std::string busDirectory();

/// How long a request waits for the peripheral's answer: $TREVALK_BLE_ATT_TIMEOUT_MS
/// milliseconds, or 30000 (the ATT transaction time-out) when unset or not a number.
DWORD attTimeoutMilliseconds();

/// The device path of a service interface of the device with this address
/// (twelve hex digits).
std::string devicePath(const std::string& address, const GUID& service);

/// Splits a device path of either form into the device folder, the address
/// (upper case) and the service UUID. False when the text is neither form.
bool parseDevicePath(const std::string& path, std::string& folder, std::string& address, GUID& service);

/// The device's folder in the bus directory.
std::string deviceFolder(const std::string& address);

/// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower or upper case.
std::string guidText(const GUID& guid, bool upperCase);
/// Reads a GUID in braces, either case. False for any other text.
bool parseGuid(const std::string& text, GUID& guid);

} // namespace ble
} // namespace platform
} // namespace trevalk
