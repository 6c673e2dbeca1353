// The link key text that the driver and the token both derive from the
// session key that the token displays.
#pragma once

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// PBKDF2-HMAC-SHA256 of typedText (its bytes as they are), salted with the
/// token's BLE name, 1024 iterations, 16 bytes, written as 32 upper-case
/// hexadecimal characters in byte order; its 32 ASCII bytes are the link's
/// AES-256 key. Any text, the empty one too, gives a key. The buffers that
/// held the derived bytes are wiped; the caller wipes the result.
std::string deriveLinkKey(const std::string& typedText, const std::string& tokenName);

} // namespace pcsc
} // namespace windows
} // namespace trevalk
