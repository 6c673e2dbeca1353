/*
 * Writes and reads the 38-character braced GUID text with the shared hex helpers. The first two
 * Data4 bytes form the fourth group, and the last six form the fifth.
 */
#include "GuidText.h"

#include "HexDigits.h"

#include <cstdint>

namespace trevalk
{
namespace platform
{

namespace
{
// That is two braces, 32 hex digits and four hyphens.
const std::size_t kGuidTextLength = 38;
} // namespace

std::string guidText(const GUID& g, bool upperCase)
{
    const HexCase letters = upperCase ? HexCase::Upper : HexCase::Lower;
    std::string text;
    text.reserve(kGuidTextLength);
    text += '{';
    appendHex(text, static_cast<std::uint32_t>(g.Data1), 8, letters);
    text += '-';
    appendHex(text, g.Data2, 4, letters);
    text += '-';
    appendHex(text, g.Data3, 4, letters);
    text += '-';
    for (int i = 0; i < 8; ++i)
    {
        if (i == 2)
            text += '-';
        appendHex(text, g.Data4[i], 2, letters);
    }
    text += '}';
    return text;
}

bool parseGuid(const std::string& text, GUID& guid)
{
    // The length and the fixed brace and hyphen positions are checked before any digit is read.
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    std::uint64_t v = 0;
    GUID g{};
    if (!readHex(text, 1, 8, v))
        return false;
    g.Data1 = static_cast<DWORD>(v);
    if (!readHex(text, 10, 4, v))
        return false;
    g.Data2 = static_cast<WORD>(v);
    if (!readHex(text, 15, 4, v))
        return false;
    g.Data3 = static_cast<WORD>(v);
    // These are the Data4 offsets: 20 and 22 come before the hyphen at 24, then 25 to 35 follow in
    // steps of two.
    const std::size_t data4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i)
    {
        if (!readHex(text, data4[i], 2, v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    // guid is written only when the whole parse succeeds.
    guid = g;
    return true;
}

} // namespace platform
} // namespace trevalk
