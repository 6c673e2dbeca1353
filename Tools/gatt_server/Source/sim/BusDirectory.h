// Where peripherals live on the simulated BLE bus: one folder per device, named
// by its address, holding `name` and, while in range, `att.sock`.
#pragma once

#include <string>

namespace trevalk
{
namespace Simulator
{

/// $TREVALK_BLE_DIR, or /run/trevalk/ble when it is unset or empty.
std::string defaultBusDirectory();

/// The address in twelve upper-case hex digits ("d0:b5:c2:a0:1f:3e" and
/// "D0B5C2A01F3E" both give "D0B5C2A01F3E"). Throws std::invalid_argument for
/// anything else.
std::string normaliseAddress(const std::string& address);

/// Creates the directory and any missing parents, owner-only. Throws std::system_error.
void makeDirectories(const std::string& path);

/// Replaces the file's content atomically (temporary file, then rename). Throws std::system_error.
void writeFileAtomically(const std::string& path, const std::string& content);

} // namespace Simulator
} // namespace trevalk
