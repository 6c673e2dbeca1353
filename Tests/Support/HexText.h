// Test helper: byte strings written as hex text, one helper per direction.
//
//   const trevalk::test::Bytes apdu = trevalk::test::bytesFromHex("00 A4 04 00");
//   const std::string raw = trevalk::test::bytesFromHex<std::string>("3B 80 01 81");
//   EXPECT_EQ("90 00", trevalk::test::hexFromBytes(response));
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

using Bytes = std::vector<std::uint8_t>;

/// The bytes that hex text spells ("3B 80 01 81", "3b8001 81"): two digits a
/// byte, either case; spaces may stand anywhere and count for nothing. Out is
/// a byte container (Bytes, or std::string for byte strings). A character
/// that is neither a hex digit nor a space, or an odd number of digits,
/// throws std::invalid_argument, so that a mistyped expectation fails loudly.
template <class Out = Bytes> Out bytesFromHex(const std::string& text)
{
    static const std::string digits = "0123456789ABCDEF";
    Out bytes;
    int high = -1;
    for (char c : text)
    {
        if (c == ' ')
            continue;
        const std::size_t value = digits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (value == std::string::npos)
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
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto value : data)
    {
        const unsigned char byte = static_cast<unsigned char>(value);
        if (!text.empty())
            text.push_back(' ');
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

} // namespace test
} // namespace trevalk
