// The message pipe between the driver and one token.
#pragma once

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// Carries whole messages (command frames out, reply frames in). Reports every
/// failure by a false result; throws nothing.
class IWQSocket
{
public:
    virtual ~IWQSocket() {}

    /// Connects to the token; false when it cannot be used.
    virtual bool open() = 0;
    virtual bool isOpen() = 0;
    virtual bool close() = 0;
    /// Sends one message. A reply is only taken if it arrives after this call
    /// began: the message that an earlier receive gave up on is dropped here.
    virtual bool send(const std::vector<std::uint8_t>& message) = 0;
    /// Waits up to timeoutMs (INFINITE: without limit) for the message that
    /// answers the last send and copies it to message. False on a time-out,
    /// when the token disconnected while waiting, or when nothing usable came.
    virtual bool receive(std::vector<std::uint8_t>& message, std::uint32_t timeoutMs) = 0;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
