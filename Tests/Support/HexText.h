// Test helper: byte strings and numbers written as hex text, and hex text
// read back; the tests' one source of hex digits. Written apart from the
// system's hex helpers (Foundation/StringFunctions.h), so that each checks the other.
//
//   const trevalk::test::Bytes apdu = trevalk::test::bytesFromHex("00 A4 04 00");
//   const std::string raw = trevalk::test::bytesFromHex<std::string>("3B 80 01 81");
//   EXPECT_EQ("90 00", trevalk::test::hexFromBytes(response));
//   EXPECT_EQ("0x0A3F", "0x" + trevalk::test::hexFromNumber(0xA3F, 4));
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

using Bytes = std::vector<std::uint8_t>;

/// The letters written for the digits 10 to 15.
enum class HexCase
{
    Upper, ///< "A" to "F"
    Lower  ///< "a" to "f"
};

/// The upper-case hex digit of value's low four bits.
inline char hexDigit(unsigned value)
{
    return "0123456789ABCDEF"[value & 0x0F];
}

/// The bytes that hex text spells ("3B 80 01 81", "3b8001 81"): two digits a
/// byte, either case; spaces may stand anywhere and count for nothing. Out is
/// a byte container (Bytes, or std::string for byte strings). A character
/// that is neither a hex digit nor a space, or an odd number of digits,
/// throws std::invalid_argument, so that a mistyped expectation fails loudly.
template <class Out = Bytes> Out bytesFromHex(const std::string& text)
{
    Out bytes;
    int high = -1;
    for (char c : text)
    {
        if (c == ' ')
            continue;
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        unsigned value = 0;
        while (value < 16 && hexDigit(value) != upper)
            ++value;
        if (value == 16)
            throw std::invalid_argument("not a hex digit in: " + text);
        if (high < 0)
        {
            high = static_cast<int>(value);
            continue;
        }
        bytes.push_back(static_cast<typename Out::value_type>(high * 16 + static_cast<int>(value)));
        high = -1;
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits: " + text);
    return bytes;
}

/// Upper-case hex text of the bytes of data (any container of byte-sized
/// values: Bytes, std::string), one space between bytes, none at the ends
/// ("3B 80 01 81"; empty for no bytes).
template <class Container> std::string hexFromBytes(const Container& data)
{
    std::string text;
    for (auto value : data)
    {
        const unsigned char byte = static_cast<unsigned char>(value);
        if (!text.empty())
            text.push_back(' ');
        text.push_back(hexDigit(byte >> 4));
        text.push_back(hexDigit(byte));
    }
    return text;
}

/// value in hex, high digit first, no prefix: as many digits as it needs,
/// with leading zeros up to minDigits (at most 32), as printf's "%X" and
/// "%04X" write it ("%x" with HexCase::Lower). Left to the C library, so that
/// it does not share the system's way of writing the digits.
inline std::string hexFromNumber(std::uint64_t value, std::size_t minDigits = 1,
                                 HexCase letters = HexCase::Upper)
{
    char text[40];
    const int width = static_cast<int>(minDigits < 32 ? minDigits : 32);
    const unsigned long long number = value;
    if (letters == HexCase::Upper)
        std::snprintf(text, sizeof text, "%0*llX", width, number);
    else
        std::snprintf(text, sizeof text, "%0*llx", width, number);
    return text;
}

} // namespace test
} // namespace trevalk
