// The token's cryptography, over OpenSSL directly: AES-256-ECB without padding,
// MD5, and the derivation of the link key from the session key it displays.
// Written apart from the driver's code (its hex digits too) so that each checks the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevalk
{
namespace Simulator
{

using Bytes = std::vector<std::uint8_t>;

Bytes md5(const std::string& text);
/// Encrypts message under the 32-byte key text, after filling it with random
/// bytes to a multiple of 16; nothing when the key is not 32 bytes.
std::optional<Bytes> encryptMessage(const std::string& keyText, const Bytes& message);
/// Nothing when the key is not 32 bytes or the length is no multiple of 16.
std::optional<Bytes> decryptMessage(const std::string& keyText, const Bytes& cipherText);
/// PBKDF2-HMAC-SHA256 of the displayed session key, salted with the token's
/// BLE name, 1024 iterations, 16 bytes, as 32 upper-case hexadecimal digits.
std::string deriveLinkKey(const std::string& sessionKey, const std::string& bleName);

} // namespace Simulator
} // namespace trevalk
