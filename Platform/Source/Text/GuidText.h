// The text form of a GUID, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include "wintypes.h"

#include <string>

namespace trevalk
{
namespace platform
{

/// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower or upper case.
std::string guidText(const GUID& guid, bool upperCase);
/// Reads a GUID in braces, either case. False for any other text.
bool parseGuid(const std::string& text, GUID& guid);

} // namespace platform
} // namespace trevalk
