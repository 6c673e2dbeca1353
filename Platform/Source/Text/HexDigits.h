// Hexadecimal digits in the layer's texts: the one spelling of them that GUID
// texts, key file names, device addresses, reader names, mutex file names and
// the probe's window handles share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevalk
{
namespace platform
{

/// The case of the letters A to F.
enum class HexCase
{
    Upper,
    Lower
};

/// The digit of the low four bits of value.
inline char hexDigit(unsigned value, HexCase letters)
{
    const char* const digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return digits[value & 0xF];
}

/// Appends value in hexadecimal, most significant digit first, in at least
/// minDigits digits (leading zeros) and in more when the value needs them,
/// as printf's "%0*X" and "%0*x" do.
inline void appendHex(std::string& text, std::uint64_t value, std::size_t minDigits, HexCase letters)
{
    std::size_t digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0)
        ++digits;
    for (std::size_t zeros = digits; zeros < minDigits; ++zeros)
        text.push_back('0');
    while (digits-- > 0)
        text.push_back(hexDigit(static_cast<unsigned>(value >> (4 * digits)), letters));
}

/// value in hexadecimal, as appendHex writes it.
inline std::string hexText(std::uint64_t value, std::size_t minDigits, HexCase letters)
{
    std::string text;
    appendHex(text, value, minDigits, letters);
    return text;
}

/// The value of a hexadecimal digit of either case, or -1 for any other character.
inline int hexDigitValue(char c)
{
    for (unsigned value = 0; value < 16; ++value)
        if (c == hexDigit(value, HexCase::Upper) || c == hexDigit(value, HexCase::Lower))
            return static_cast<int>(value);
    return -1;
}

/// Whether c is a hexadecimal digit in the case given (the decimal digits are both).
inline bool isHexDigit(char c, HexCase letters)
{
    const int value = hexDigitValue(c);
    return value >= 0 && c == hexDigit(static_cast<unsigned>(value), letters);
}

/// Reads digits hexadecimal digits of either case from pos on (at most 16).
/// False, with value unspecified, when text is shorter or one of them is no
/// hexadecimal digit.
inline bool readHex(const std::string& text, std::size_t pos, std::size_t digits, std::uint64_t& value)
{
    value = 0;
    if (pos > text.size() || text.size() - pos < digits)
        return false;
    for (std::size_t i = 0; i < digits; ++i)
    {
        const int digit = hexDigitValue(text[pos + i]);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return true;
}

} // namespace platform
} // namespace trevalk
