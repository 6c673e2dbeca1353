// The simulated BLE bus as the enumeration sees it: one folder per paired
// device, named by its address in twelve upper-case hexadecimal digits, with
// `name` (its BLE name) and, while it is in range, `att.sock`.
#pragma once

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

struct Device
{
    std::string address; ///< twelve upper-case hexadecimal digits
    std::string folder;  ///< absolute path of its folder
};

/// The paired devices, in address order.
std::vector<Device> devices();
/// The device's BLE name; false when it has no readable `name`.
bool readName(const Device& device, std::string& name);
/// Whether the device is in range: its attribute server accepts connections.
bool inRange(const Device& device);
/// The service UUIDs the device offers (upper case, in braces).
std::vector<std::string> services(const Device& device);

} // namespace bus
} // namespace platform
} // namespace trevalk
