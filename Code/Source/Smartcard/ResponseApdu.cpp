/*
 * Holds a card's response bytes, at least the two status bytes, exactly as received, and hands
 * them out unchanged. The constructor copies the bytes once, and both serializeTo overloads and
 * operator<< read that copy. serializedSize repeats the two-byte check for every output to a
 * buffer.
 */
#include "Smartcard/ResponseApdu.h"

#include "Foundation/StringFunctions.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <cstring>
#include <ostream>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

namespace
{
/// The class's logger, looked up once: a copy refers to the same logger
/// without taking the logging library's registry lock on every APDU.
const Logger& classLogger()
{
    static const Logger logger("trevalk.Smartcard.iso7816.ResponseApdu");
    return logger;
}

/// SW1 SW2.
const std::size_t STATUS_SIZE = 2;
} // namespace

ResponseApdu::ResponseApdu(const unsigned char* data, std::size_t length) : mLogger(classLogger())
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::ResponseApdu::ResponseApdu");
    if (length < STATUS_SIZE)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                      "wrong length (" + std::to_string(length) + ")");
    mByteArray.assign(reinterpret_cast<const char*>(data), length);
}

ResponseApdu::ResponseApdu(const ResponseApdu& other) = default;

ResponseApdu& ResponseApdu::operator=(const ResponseApdu& other) = default;

ResponseApdu::~ResponseApdu() {}

std::size_t ResponseApdu::serializedSize() const
{
    const std::size_t size = mByteArray.size();
    // The constructor already refuses fewer than 2 bytes, so a shorter array here is reported as
    // an internal error, not a bad parameter.
    if (size < STATUS_SIZE)
        TREVALK_THROW(mLogger, 7, InternalErrorException, "InternalErrorException",
                      "wrong length (" + std::to_string(size) + ")");
    return size;
}

std::size_t ResponseApdu::serializeTo(unsigned char* buffer, std::size_t length) const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::ResponseApdu::serializeTo");
    const std::size_t size = serializedSize();
    if (length < size)
        TREVALK_THROW(mLogger, 7, LengthException, "LengthException", "buffer too small");
    std::memcpy(buffer, mByteArray.data(), size);
    TREVALK_RETURN(mLogger, "size_t", size);
}

std::size_t ResponseApdu::serializeTo(std::string& data) const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::ResponseApdu::serializeTo");
    // Appends instead of replacing, so the result is the whole length of data, e.g. 3 when data
    // held 1 byte and the response is 90 00.
    data.append(mByteArray);
    TREVALK_RETURN(mLogger, "size_t", data.size());
}

std::ostream& operator<<(std::ostream& out, const ResponseApdu& response)
{
    return out << encodeHexString(response.mByteArray);
}

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
