// Byte strings for the smart-card tests, written as hex text ("3B 80 01 81").
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace trevalk
{
namespace test
{

/// The bytes of hex text; spaces separate nothing and may stand anywhere.
inline std::string hexBytes(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + text);
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

/// Upper-case hex text of bytes, one space between bytes, for readable failures.
inline std::string hexText(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i > 0)
            text.push_back(' ');
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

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
