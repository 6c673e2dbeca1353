// The link key that the detector uses when no new key can be obtained.
#pragma once

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// The registry value FallbackSessionKey under the driver's key
/// ("HKEY_LOCAL_MACHINE\SOFTWARE\trevalk Quenlor"), read when called; the
/// driver calls it once, at initialisation, and hands a non-empty result to
/// the VantixDetector constructor. Empty when the value is not set (the
/// default: the detector then has no fallback key), is empty or cannot be
/// read; the text is taken as it stands (no "${name}" in it is replaced);
/// a value that is not 32 characters long is ignored with a warning
/// through "trevalk.pcsc.KW7R" that does not show it. The key is never logged; the
/// caller wipes the result when it is done with it. Never throws.
std::string readFallbackSessionKey();

} // namespace pcsc
} // namespace windows
} // namespace trevalk
