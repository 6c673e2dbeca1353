#include "GuidText.h"

#include <cstdio>

namespace trevalk
{
namespace platform
{

namespace
{
const std::size_t kGuidTextLength = 38;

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

bool readHex(const std::string& text, std::size_t pos, std::size_t digits, unsigned long long& value)
{
    value = 0;
    for (std::size_t i = 0; i < digits; ++i)
    {
        const int v = hexValue(text[pos + i]);
        if (v < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(v);
    }
    return true;
}
} // namespace

std::string guidText(const GUID& g, bool upperCase)
{
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof text,
                  upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseGuid(const std::string& text, GUID& guid)
{
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    unsigned long long v = 0;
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
    const std::size_t data4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i)
    {
        if (!readHex(text, data4[i], 2, v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    guid = g;
    return true;
}

} // namespace platform
} // namespace trevalk
