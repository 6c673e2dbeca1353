// The secure element behind a simulated token: it is powered on and off and
// answers command APDUs with response APDUs.
#pragma once

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Simulator
{

using Bytes = std::vector<std::uint8_t>;

class SecureElement
{
public:
    virtual ~SecureElement();

    /// Powers the element on (or resets it when it is on) and returns its
    /// answer-to-reset; empty when no card answers.
    virtual Bytes powerOn() = 0;
    /// Powers the element off; accepted when it is already off.
    virtual void powerOff() = 0;
    /// The response APDU (data, SW1, SW2) to a command APDU; empty when no card
    /// answers. An element that is off answers 69 85 (conditions of use not
    /// satisfied) without looking at the command.
    virtual Bytes transmit(const Bytes& command) = 0;
    virtual bool isPowered() const = 0;
};

/// Status words the elements answer with.
namespace sw
{
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kNoFileSelected = 0x6986;
constexpr std::uint16_t kWrongParameters = 0x6A86;
constexpr std::uint16_t kFileNotFound = 0x6A82;
constexpr std::uint16_t kOffsetOutsideFile = 0x6B00;
constexpr std::uint16_t kInstructionNotSupported = 0x6D00;
constexpr std::uint16_t kClassNotSupported = 0x6E00;
} // namespace sw

/// Appends the two status bytes to data.
Bytes withStatus(Bytes data, std::uint16_t status);

} // namespace Simulator
} // namespace trevalk
