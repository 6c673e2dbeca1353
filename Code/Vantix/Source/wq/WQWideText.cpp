/*
 * Converts a counted run of UTF-16 units to the ANSI code page in two passes: first measure, then
 * fill.
 */
#include "wq/WQWideText.h"

#include <climits>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

std::string wideToAnsi(const WCHAR* text, std::size_t count)
{
    if (text == nullptr || count == 0 || count > static_cast<std::size_t>(INT_MAX))
        return {};
    const int units = static_cast<int>(count);
    // With no output buffer, the call only returns the byte size needed; zero or less means the
    // conversion failed.
    const int size = WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, units, out.data(), size, nullptr, nullptr) != size)
        return {};
    return out;
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
