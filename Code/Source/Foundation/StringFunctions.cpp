/*
 * Converts between bytes and hex text, splits text at a delimiter, and escapes control bytes for a
 * log line. Decoding reads digits through hexValue and pairs them, high nibble first, while
 * skipping blanks. Encoding writes each digit through hexDigit, so the letter case is chosen in
 * one place.
 */
#include "Foundation/StringFunctions.h"

#include <Poco/Exception.h>

namespace trevalk
{

namespace
{
// Returns -1 for a character that is not a hex digit; decodeHexString treats that as an error.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// These are the only characters that decodeHexString skips between digits.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only the low four bits of value are used, so a whole byte may be passed for its low nibble.
char hexDigit(unsigned value, HexCase letters)
{
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    return (letters == HexCase::Upper ? kUpper : kLower)[value & 0x0F];
}
} // namespace

// Parsed here rather than read through Poco's HexBinaryDecoder: reading that
// stream with get() swallows the decoder's DataFormatException and merely
// ends the input, so bad text would decode to a shorter result.
std::string decodeHexString(std::string text)
{
    std::string bytes;
    // A value of -1 means no first digit is pending; 0 to 15 holds the high nibble until the next
    // digit arrives.
    int high = -1;
    for (char c : text)
    {
        if (isBlank(c))
            continue;
        const int value = hexValue(c);
        if (value < 0)
            throw Poco::DataFormatException("not a hexadecimal digit", std::string(1, c));
        if (high < 0)
        {
            high = value;
            continue;
        }
        // Example: "3B" gives high 3 and value 11, so the byte is 0x3B.
        bytes.push_back(static_cast<char>((high << 4) | value));
        high = -1;
    }
    // A digit left pending at the end, as in "3B8", has no partner.
    if (high >= 0)
        throw Poco::DataFormatException("odd number of hexadecimal digits");
    return bytes;
}

std::string encodeHexString(const std::string& bytes)
{
    std::string text;
    // Three characters per byte: two digits and one separator, which is one more than needed.
    text.reserve(bytes.size() * 3);
    for (char c : bytes)
    {
        // The separator goes before every byte except the first, so there is no trailing space.
        if (!text.empty())
            text.push_back(' ');
        appendHexByte(text, static_cast<unsigned char>(c));
    }
    return text;
}

void appendHexByte(std::string& text, unsigned char byte, HexCase letters)
{
    text.push_back(hexDigit(byte >> 4, letters));
    text.push_back(hexDigit(byte, letters));
}

std::string encodeHexNumber(std::uint64_t value, std::size_t minDigits, HexCase letters)
{
    std::string text;
    // Digits are prepended from the low end. The loop goes on while bits remain, while fewer than
    // minDigits are written, or while nothing is written yet. Example: 0x3E5 with minDigits 4
    // yields 5, E, 3, then a padding 0, giving "03E5". A value of 0 with minDigits 0 still gives
    // "0".
    for (std::uint64_t rest = value; rest != 0 || text.size() < minDigits || text.empty(); rest >>= 4)
        text.insert(text.begin(), hexDigit(static_cast<unsigned>(rest & 0x0F), letters));
    return text;
}

Poco::SharedPtr<std::list<std::string>> splitString(const std::string& text, char delimiter)
{
    Poco::SharedPtr<std::list<std::string>> pieces(new std::list<std::string>());
    std::string::size_type position = 0;
    for (;;)
    {
        const std::string::size_type next = text.find(delimiter, position);
        if (next == std::string::npos)
        {
            pieces->push_back(text.substr(position));
            return pieces;
        }
        pieces->push_back(text.substr(position, next - position));
        // position may reach text.size(); substr then gives the empty last piece, so "a," yields
        // "a" and "".
        position = next + 1;
    }
}

std::string escapeLogText(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Each escaped case continues the loop, which skips the plain append at the bottom.
        switch (c)
        {
        case '\\':
            escaped += "\\\\";
            continue;
        case '\n':
            escaped += "\\n";
            continue;
        case '\r':
            escaped += "\\r";
            continue;
        case '\t':
            escaped += "\\t";
            continue;
        default:
            break;
        }
        // Bytes from 0x80 upward are not control bytes here and are copied unchanged.
        if (byte < 0x20 || byte == 0x7F)
        {
            escaped += "\\x";
            appendHexByte(escaped, byte);
            continue;
        }
        escaped += c;
    }
    return escaped;
}

} // namespace trevalk
