// The system's byte type.
#pragma once

#include <cstdint>

namespace trevalk
{

/// An unsigned 8-bit value: the type byte of pipe blocks and of driver-tray
/// messages, and the one-byte write of a named pipe.
typedef std::uint8_t Byte;

} // namespace trevalk
