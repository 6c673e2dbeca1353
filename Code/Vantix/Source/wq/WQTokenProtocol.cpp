#include "wq/WQTokenProtocol.h"

#include "Smartcard/ReferenceDataMask.h"

#include <algorithm>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
constexpr std::uint8_t kMask = Smartcard::iso7816::kHiddenByte;

/// Eight steps of the bitwise CRC over one byte.
constexpr std::uint8_t crcStep(std::uint8_t crc, std::uint8_t b)
{
    for (int bit = 0; bit < 8; ++bit)
    {
        const std::uint8_t mix = (crc ^ b) & 0x01;
        if (mix)
            crc ^= 0x18;
        crc >>= 1;
        if (mix)
            crc |= 0x80;
        b >>= 1;
    }
    return crc;
}

/// Look-up tables: value[0][x] is crcStep(0, x), and value[k][x] the CRC of x
/// followed by k zero bytes. The CRC is linear, so eight bytes b0..b7 taken
/// from the state crc give value[7][b0 ^ crc] ^ value[6][b1] ^ ... ^
/// value[0][b7]: eight independent look-ups instead of a chain of eight.
struct Crc8Tables
{
    std::uint8_t value[8][256];
    constexpr Crc8Tables() : value()
    {
        for (int x = 0; x < 256; ++x)
            value[0][x] = crcStep(0, static_cast<std::uint8_t>(x));
        for (int k = 1; k < 8; ++k)
            for (int x = 0; x < 256; ++x)
                value[k][x] = value[0][value[k - 1][x]];
    }
};
constexpr Crc8Tables kCrc8;
} // namespace

std::uint8_t crc8(const std::uint8_t* data, std::size_t count)
{
    std::uint8_t crc = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const std::uint8_t* b = data + i;
        crc = kCrc8.value[7][b[0] ^ crc] ^ kCrc8.value[6][b[1]] ^ kCrc8.value[5][b[2]] ^
              kCrc8.value[4][b[3]] ^ kCrc8.value[3][b[4]] ^ kCrc8.value[2][b[5]] ^ kCrc8.value[1][b[6]] ^
              kCrc8.value[0][b[7]];
    }
    for (; i < count; ++i)
        crc = kCrc8.value[0][crc ^ data[i]];
    return crc;
}

std::vector<std::uint8_t> maskKeyMaterial(const std::vector<std::uint8_t>& frame)
{
    std::vector<std::uint8_t> shown = frame;
    if (frame.size() < kFrameHeaderSize + 1 ||
        (frame[0] != kSecureSessionCommand && frame[0] != kTransmitCommand))
        return shown;
    const std::size_t length = frame[1] + 256u * frame[2];
    const std::size_t end = kFrameHeaderSize + length;
    if (end + 1 > frame.size() || crc8(frame.data(), end) != frame[end])
        return shown;
    if (frame[0] == kTransmitCommand)
    {
        // The payload is the command APDU: a VERIFY's PIN is hidden there.
        Smartcard::iso7816::maskReferenceData(shown.data() + kFrameHeaderSize, length);
        return shown;
    }
    // Items of [length counting type and value][type][value].
    for (std::size_t at = kFrameHeaderSize; at + 1 < end;)
    {
        const std::size_t itemLength = frame[at];
        if (itemLength == 0)
            break;
        const std::size_t valueEnd = std::min(end, at + 1 + itemLength);
        if (frame[at + 1] == kDigestItemType)
            for (std::size_t i = at + 2; i < valueEnd; ++i)
                shown[i] = kMask;
        at += 1 + itemLength;
    }
    return shown;
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
