// Wide (UTF-16) text of the system's interfaces as the 8-bit text the token
// library works with.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// The count UTF-16 units at text in the system's ANSI code page
/// (WideCharToMultiByte, CP_ACP, no flags), all of them: a NUL unit is kept,
/// nothing stops at it. Text that the code page can hold comes back whole,
/// non-ASCII included, so a device path or name that the system gives in
/// UTF-16 opens and compares as the same bytes in 8 bits; a unit it cannot
/// hold (an unpaired surrogate) becomes the code page's replacement
/// character. Empty when count is 0, when count is more than the system call
/// takes (INT_MAX units) and when the conversion fails. Never throws except
/// std::bad_alloc.
std::string wideToAnsi(const WCHAR* text, std::size_t count);

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
