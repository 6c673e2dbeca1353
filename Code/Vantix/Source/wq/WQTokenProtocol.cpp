#include "wq/WQTokenProtocol.h"

#include <algorithm>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
constexpr std::uint8_t kMask = '*';
} // namespace

std::uint8_t crc8(const std::uint8_t* data, std::size_t count)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        std::uint8_t b = data[i];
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
    }
    return crc;
}

std::vector<std::uint8_t> maskKeyMaterial(const std::vector<std::uint8_t>& frame)
{
    std::vector<std::uint8_t> shown = frame;
    if (frame.size() < kFrameHeaderSize + 1 || frame[0] != kSecureSessionCommand)
        return shown;
    const std::size_t length = frame[1] + 256u * frame[2];
    const std::size_t end = kFrameHeaderSize + length;
    if (end + 1 > frame.size() || crc8(frame.data(), end) != frame[end])
        return shown;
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
