// The driver's view of one token.
#pragma once

#include "wq/VantixException.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQToken
{
public:
    /// The token answered with a non-zero status: the message is the status
    /// text, the status code the status byte (1-255).
    class Exception : public VantixException
    {
    public:
        Exception(const std::string& message, int statusCode);
        Exception(const Exception& other);
        Exception& operator=(const Exception& other) = default;
        virtual ~Exception() noexcept;

        int getStatusCode() const;

    private:
        int mStatusCode;
    };

    virtual ~IWQToken() {}

    // Each operation is one command/reply exchange with the token. A failed
    // link throws WQCommunicationException, a non-zero status IWQToken::Exception;
    // the token stays usable after either. One exchange at a time: callers keep
    // their commands apart.

    /// 0x30: the serial number (all reply data).
    virtual void getSerialNumber(std::vector<std::uint8_t>& serialNumber) = 0;
    /// 0x35: the battery byte.
    virtual void getBatteryInfo(std::uint8_t& battery) = 0;
    /// 0x20: high nibble major, low nibble minor.
    virtual void getFirmwareVersion(std::uint8_t& version) = 0;
    /// 0x25: high nibble major, low nibble minor.
    virtual void getHardwareVersion(std::uint8_t& version) = 0;
    /// 0x45: powers the secure element on; its answer-to-reset.
    virtual void powerOn(std::vector<std::uint8_t>& atr) = 0;
    /// 0x50: powers the secure element off.
    virtual void powerOff() = 0;
    /// 0x55 with the low 8 bits of value.
    virtual void command55(int value) = 0;
    /// 0x15: relays a command APDU and returns the response APDU (data, SW1,
    /// SW2); waits without a time limit (a disconnect ends the wait).
    virtual void transmit(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& response) = 0;
    /// 0x10: sets the token's clock to the low 32 bits of time (seconds).
    virtual void setTime(std::int64_t time) = 0;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
