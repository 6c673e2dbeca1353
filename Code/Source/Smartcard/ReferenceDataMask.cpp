#include "Smartcard/ReferenceDataMask.h"

#include <algorithm>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

namespace
{
const std::size_t kHeaderSize = 4;

void hide(std::uint8_t* apdu, std::size_t from, std::size_t to)
{
    std::fill(apdu + from, apdu + to, kHiddenByte);
}
} // namespace

bool carriesReferenceData(std::uint8_t instruction)
{
    return instruction == 0x20 || instruction == 0x21 || instruction == 0x24 || instruction == 0x2C;
}

void maskReferenceData(std::uint8_t* apdu, std::size_t length)
{
    // Up to the header and a lone Le byte there is no data field.
    if (apdu == nullptr || length <= kHeaderSize + 1 || !carriesReferenceData(apdu[1]))
        return;
    const std::size_t first = apdu[kHeaderSize];
    if (first != 0)
    {
        // Short: Lc, the data, an optional Le.
        const std::size_t start = kHeaderSize + 1;
        const bool fits = length == start + first || length == start + first + 1;
        hide(apdu, start, fits ? start + first : length);
        return;
    }
    // Extended: 00, Lc in two bytes, the data, an optional Le of two bytes;
    // or 00 and a two-byte Le alone.
    const std::size_t start = kHeaderSize + 3;
    if (length == start)
        return;
    const std::size_t lc = length > start ? (std::size_t(apdu[5]) << 8) | apdu[6] : 0;
    const bool fits = lc != 0 && (length == start + lc || length == start + lc + 2);
    hide(apdu, fits ? start : kHeaderSize + 1, fits ? start + lc : length);
}

std::vector<std::uint8_t> loggableCommandApdu(const std::uint8_t* apdu, std::size_t length)
{
    std::vector<std::uint8_t> shown(apdu, apdu + length);
    maskReferenceData(shown.data(), shown.size());
    return shown;
}

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
