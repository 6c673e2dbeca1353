/*
 * Holds a UUID either as a 16-bit value or as 16 bytes in the big-endian order of its text. It
 * converts between hex text, the little-endian ATT form, and display text. Equality first compares
 * the form, so a 16-bit UUID never equals a 128-bit one. fromShort relies on the default
 * constructor marking the UUID as short.
 */
#include "sim/Uuid.h"

#include <cstdio>
#include <stdexcept>

namespace trevalk
{
namespace Simulator
{

namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// Zero-filling mCanonical gives the unused bytes of a short UUID a defined value.
Uuid::Uuid() : mShort(true), mShortValue(0), mCanonical{} {}

Uuid Uuid::fromShort(std::uint16_t value)
{
    Uuid uuid;
    uuid.mShortValue = value;
    return uuid;
}

Uuid Uuid::parse(const std::string& text)
{
    std::string body = text;
    // Braces are stripped only when they wrap exactly 36 characters.
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    if (body.size() != 36 || body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-')
        throw std::invalid_argument("not a 128-bit UUID: " + text);
    Uuid uuid;
    uuid.mShort = false;
    std::size_t out = 0;
    // With the hyphen positions fixed above, the groups of 8, 4, 4, 4 and 12 digits are all even
    // in length. Pairs therefore never straddle a hyphen, and the 32 digits fill out to exactly
    // 16.
    for (std::size_t i = 0; i < body.size();)
    {
        if (body[i] == '-')
        {
            ++i;
            continue;
        }
        const int high = hexValue(body[i]);
        const int low = hexValue(body[i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("not a 128-bit UUID: " + text);
        uuid.mCanonical[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

Uuid Uuid::fromAttBytes(const std::uint8_t* data, std::size_t size)
{
    // Bytes 02 29 give 0x2902.
    if (size == 2)
        return fromShort(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
    if (size != 16)
        throw std::invalid_argument("a UUID has 2 or 16 bytes");
    Uuid uuid;
    uuid.mShort = false;
    // ATT sends 128-bit UUIDs least significant byte first, so the bytes are reversed into text
    // order.
    for (std::size_t i = 0; i < 16; ++i)
        uuid.mCanonical[i] = data[15 - i];
    return uuid;
}

Bytes Uuid::attBytes() const
{
    if (mShort)
        return Bytes{static_cast<std::uint8_t>(mShortValue & 0xFF),
                     static_cast<std::uint8_t>(mShortValue >> 8)};
    return Bytes(mCanonical.rbegin(), mCanonical.rend());
}

std::string Uuid::toString() const
{
    char text[40];
    if (mShort)
    {
        // The value is zero-padded to four upper-case digits: 0x180 gives "0180".
        std::snprintf(text, sizeof text, "%04X", mShortValue);
        return text;
    }
    const auto& c = mCanonical;
    // The braced form is 38 characters plus the terminator, which fits the 40-byte buffer.
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
                  c[14], c[15]);
    return text;
}

bool Uuid::operator==(const Uuid& other) const
{
    if (mShort != other.mShort)
        return false;
    return mShort ? mShortValue == other.mShortValue : mCanonical == other.mCanonical;
}

} // namespace Simulator
} // namespace trevalk
