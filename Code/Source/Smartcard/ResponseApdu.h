// A response APDU (ISO/IEC 7816-4): the card's answer to a command.
#pragma once

#include "Foundation/Serializable.h"
#include <trevalk/Logger.h>

#include <cstddef>
#include <iosfwd>
#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

/// The response data followed by the status bytes SW1 SW2, carried as they
/// came from the card; nothing looks into them. A plain value.
class ResponseApdu : public Serializable
{
public:
    /// Copies length bytes at data. Throws InvalidParameterException "wrong
    /// length (" length ")" for fewer than 2 bytes (no room for SW1 SW2).
    ResponseApdu(const unsigned char* data, std::size_t length);
    ResponseApdu(const ResponseApdu& other);
    ResponseApdu& operator=(const ResponseApdu& other);
    ~ResponseApdu() override;

    /// Copies the bytes to the start of buffer and returns their number.
    /// Throws LengthException "buffer too small" (writing nothing) when length
    /// is below serializedSize().
    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override;
    /// Appends the bytes to data and returns the new length of data.
    std::size_t serializeTo(std::string& data) const override;
    /// The number of bytes held.
    std::size_t serializedSize() const override;

    /// Writes the bytes as hex text ("90 00"): the value of a ResponseApdu on
    /// a log line. Writes no log line of its own, so a result line never
    /// carries lines of the value's making.
    friend std::ostream& operator<<(std::ostream& out, const ResponseApdu& response);

private:
    Logger mLogger;
    std::string mByteArray;
};

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
