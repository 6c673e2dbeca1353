// Byte strings for the smart-card tests, written as hex text ("3B 80 01 81").
#pragma once

#include "HexText.h"

#include <cstddef>
#include <string>

namespace trevalk
{
namespace test
{

/// count bytes counting up from first (wrapping at 256).
inline std::string countingBytes(std::size_t count, unsigned char first = 0)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(first + i));
    return bytes;
}

inline const unsigned char* bytePointer(const std::string& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

} // namespace test
} // namespace trevalk
