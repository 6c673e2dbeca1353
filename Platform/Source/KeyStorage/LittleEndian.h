// 32-bit little-endian fields of the key blobs and key files.
#pragma once

#include "wintypes.h"

#include <cstdint>

namespace trevalk
{
namespace platform
{

inline void putLittleEndian32(BYTE* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<BYTE>(value >> (8 * i));
}

inline std::uint32_t getLittleEndian32(const BYTE* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace platform
} // namespace trevalk
