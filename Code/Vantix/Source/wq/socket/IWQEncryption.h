// The link cipher's interface: what the encrypting socket calls on every message.
#pragma once

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{

/// Failures are an empty result and one line on the standard error stream.
class IWQEncryption
{
public:
    virtual ~IWQEncryption();
    /// The ciphertext of the plaintext; empty for an empty input or on failure.
    virtual std::vector<std::uint8_t> encrypt(const std::vector<std::uint8_t>& plaintext) = 0;
    /// The plaintext of the ciphertext, fill bytes included; empty for an empty
    /// input or on failure.
    virtual std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& ciphertext) = 0;
};

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
