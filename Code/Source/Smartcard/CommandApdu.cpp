/*
 * Parses a command APDU from raw bytes into header, command data and an optional Le, and encodes
 * it back. init tells the four cases apart by the total length. Past six bytes it also uses
 * whether byte 4 is zero, which marks the extended format. Only the values are kept, not the
 * format they came in. serializedSize and encode both call isExtendedLength, so they choose the
 * same format, and encode checks its output against that size.
 */
#include "Smartcard/CommandApdu.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <cstring>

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
    static const Logger logger("trevalk.Smartcard.iso7816.CommandApdu");
    return logger;
}

/// The largest value of each length field; its encoding is all zero bits.
const std::uint64_t SHORT_LENGTH_MAX = 256;
const std::uint64_t EXTENDED_LENGTH_MAX = 65536;
/// Short Lc runs from 1 to 255: a 0x00 there introduces the extended format.
const std::uint64_t SHORT_LC_MAX = 255;
/// Extended Lc runs from 1 to 65535: 0x00 0x00 is no valid Lc, so 65536
/// bytes of command data would reach the card with a wrong length.
const std::uint64_t EXTENDED_LC_MAX = 65535;

// Casts to unsigned char so bytes from 0x80 up come out as 128 to 255 even where char is signed.
unsigned char byteAt(const std::string& bytes, std::size_t index)
{
    return static_cast<unsigned char>(bytes[index]);
}

std::uint64_t readShortLength(unsigned char value)
{
    // A one-byte Le: 0x00 means 256, any other byte its own value, e.g. 0x10 is 16.
    return value == 0 ? SHORT_LENGTH_MAX : value;
}

std::uint64_t readExtendedLength(unsigned char high, unsigned char low)
{
    // High byte first: 0x01 0x00 gives 256, 0x01 0x2C gives 300, and 0x00 0x00 gives 65536 on the
    // next line.
    const std::uint64_t value = static_cast<std::uint64_t>(high) * 256u + low;
    return value == 0 ? EXTENDED_LENGTH_MAX : value;
}
} // namespace

// mLe starts null, meaning no Le; only init and setLe give it a value.
CommandApdu::CommandApdu(const unsigned char* data, std::size_t length)
    : mLogger(classLogger()), mCla(0), mIns(0), mP1(0), mP2(0)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::CommandApdu");
    // A zero length builds an empty string without reading data, so init then throws for fewer
    // than 4 bytes.
    init(length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), length));
}

CommandApdu::CommandApdu(const CommandApdu& other) = default;

CommandApdu& CommandApdu::operator=(const CommandApdu& other) = default;

CommandApdu::~CommandApdu() {}

void CommandApdu::init(const std::string& bytes)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::init");
    const std::size_t n = bytes.size();
    if (n < HEADER_SIZE)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                      "command data must be at least 4 bytes to create a command apdu");

    mCla = byteAt(bytes, 0);
    mIns = byteAt(bytes, 1);
    mP1 = byteAt(bytes, 2);
    mP2 = byteAt(bytes, 3);

    // The cases are told apart by the number of bytes first: 5 bytes are
    // always case 2S and 6 bytes always case 3S, whatever byte 4 holds.
    if (n == HEADER_SIZE)
    {
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // Case 2S: the header and one Le byte.
    if (n == HEADER_SIZE + SHORT_FIRST_LENGTH_SIZE)
    {
        mLe = new LengthExpected(readShortLength(byteAt(bytes, 4)));
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // Six bytes can only be case 3S with a single data byte, so Lc must read 1; e.g. 00 20 00 01
    // 01 AA gives the data AA.
    if (n == HEADER_SIZE + SHORT_FIRST_LENGTH_SIZE + 1)
    {
        if (byteAt(bytes, 4) != 1)
            TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                          "apdu data invalid. LC is " + std::to_string(byteAt(bytes, 4)) +
                              " but should be 1");
        mCommandData = bytes.substr(5, 1);
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }

    // From seven bytes on, a zero byte 4 marks the extended format, whose Lc or Le sits in bytes 5
    // and 6; otherwise byte 4 is a short Lc of 1 to 255.
    const bool extended = byteAt(bytes, 4) == 0;
    const std::size_t first = extended ? EXT_FIRST_LENGTH_SIZE : SHORT_FIRST_LENGTH_SIZE;
    const std::size_t second = extended ? EXT_SECOND_LENGTH_SIZE : SHORT_SECOND_LENGTH_SIZE;
    const std::uint64_t announced = extended ? readExtendedLength(byteAt(bytes, 5), byteAt(bytes, 6))
                                             : static_cast<std::uint64_t>(byteAt(bytes, 4));

    // Only reachable in the extended format with n == 7 (case 2E), since the short n == 5 returned
    // above; announced is then an Le, so 0x00 0x00 stands for 65536.
    if (n == HEADER_SIZE + first)
    {
        mLe = new LengthExpected(announced);
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // Only an Le reads 0x00 0x00 as 65536: as an Lc it would let 65536 bytes
    // of command data through, which no encoding of this command can carry.
    if (announced > EXTENDED_LC_MAX)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                      "apdu data invalid");
    // Case 3: the data fill the rest exactly.
    if (n == HEADER_SIZE + first + announced)
    {
        mCommandData = bytes.substr(HEADER_SIZE + first, announced);
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // Case 4: one Le byte (short) or two (extended) after the data. E.g. 00 A4 04 00 02 3F 00 00
    // has n = 8 = 4 + 1 + 2 + 1, so the data are 3F 00 and the Le byte 0x00 reads 256.
    if (n == HEADER_SIZE + first + announced + second)
    {
        mCommandData = bytes.substr(HEADER_SIZE + first, announced);
        mLe = new LengthExpected(extended ? readExtendedLength(byteAt(bytes, n - 2), byteAt(bytes, n - 1))
                                          : readShortLength(byteAt(bytes, n - 1)));
        TREVALK_LOG_RETURN_VOID(mLogger);
        return;
    }
    // Any other length matches no case, e.g. a short Lc of 5 followed by only 3 data bytes.
    TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException", "apdu data invalid");
}

bool CommandApdu::isExtendedLength() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::isExtendedLength");
    // Decided from the values alone, so a command parsed from extended bytes with small lengths is
    // encoded short again. Le 256 still fits a short field (as 0x00); Le 257 or 256 data bytes
    // make both fields extended.
    const bool extended = mCommandData.size() > SHORT_LC_MAX || (!mLe.isNull() && *mLe > SHORT_LENGTH_MAX);
    TREVALK_RETURN(mLogger, "bool", extended);
}

bool CommandApdu::isLcSet() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::isLcSet");
    TREVALK_RETURN(mLogger, "bool", !mCommandData.empty());
}

bool CommandApdu::isLeSet() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::isLeSet");
    TREVALK_RETURN(mLogger, "bool", !mLe.isNull());
}

CommandApdu::LengthCommand CommandApdu::getLc() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::getLc");
    // Empty data and a missing Lc are the same state: a parsed Lc is never 0, since short Lc 0x00
    // selects the extended branch and extended 0x00 0x00 is refused.
    if (mCommandData.empty())
        TREVALK_THROW(mLogger, 7, InvalidStateException, "InvalidStateException",
                      "length command (LC) is not set");
    const LengthCommand lc = mCommandData.size();
    TREVALK_RETURN(mLogger, "LengthCommand", lc);
}

CommandApdu::LengthExpected CommandApdu::getLe() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::getLe");
    if (mLe.isNull())
        TREVALK_THROW(mLogger, 7, InvalidStateException, "InvalidStateException",
                      "length expected (LE) is not set");
    TREVALK_RETURN(mLogger, "LengthExpected", *mLe);
}

void CommandApdu::setLe(LengthExpected le)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::setLe");
    // A new value, never a write through the pointer: copies of this command
    // share the old one.
    mLe = new LengthExpected(le);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

std::size_t CommandApdu::serializedSize() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::serializedSize");
    const LengthCommand lc = mCommandData.size();
    if (lc > EXTENDED_LC_MAX)
        TREVALK_THROW(mLogger, 7, InvalidDataException, "InvalidDataException",
                      "command data size exceeds max size");
    const bool extended = isExtendedLength();
    std::size_t size = HEADER_SIZE;
    if (lc > 0)
        size += lc + (extended ? EXT_FIRST_LENGTH_SIZE : SHORT_FIRST_LENGTH_SIZE);
    if (!mLe.isNull())
    {
        // A short Le takes 1 byte. An extended Le takes 2 bytes behind an extended Lc, or 3 (00
        // and two bytes) without one. E.g. 300 data bytes and Le 256: 4 + 300 + 3 + 2 = 309.
        if (!extended)
            size += SHORT_SECOND_LENGTH_SIZE;
        else
            size += lc > 0 ? EXT_SECOND_LENGTH_SIZE : EXT_FIRST_LENGTH_SIZE;
    }
    TREVALK_RETURN(mLogger, "size_t", size);
}

std::size_t CommandApdu::serializeTo(std::string& data) const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::serializeTo");
    // Too much command data throws here, before data is cleared, so data is then left as it was.
    const std::size_t size = serializedSize();
    data.clear();
    data.reserve(size);
    encode(data, size);
    TREVALK_RETURN(mLogger, "size_t", data.size());
}

std::size_t CommandApdu::serializeTo(unsigned char* buffer, std::size_t length) const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::CommandApdu::serializeTo");
    const std::size_t size = serializedSize();
    if (length < size)
        TREVALK_THROW(mLogger, 7, LengthException, "LengthException", "buffer too small");
    // Encodes into a local string first, so a length field that refuses its value throws before
    // anything reaches buffer.
    std::string data;
    data.reserve(size);
    encode(data, size);
    std::memcpy(buffer, data.data(), size);
    TREVALK_RETURN(mLogger, "size_t", size);
}

void CommandApdu::encode(std::string& data, std::size_t size) const
{
    // Counts from the old end of data, so the check measures only what this call appends.
    const std::size_t start = data.size();
    data.push_back(static_cast<char>(mCla));
    data.push_back(static_cast<char>(mIns));
    data.push_back(static_cast<char>(mP1));
    data.push_back(static_cast<char>(mP2));

    const bool extended = isExtendedLength();
    if (!mCommandData.empty())
    {
        if (extended)
        {
            // An extended Lc: a 00 byte, then two length bytes.
            data.push_back('\0');
            appendExtendedLength(data, mCommandData.size());
        }
        else
            appendShortLength(data, mCommandData.size());
        data.append(mCommandData);
    }
    if (!mLe.isNull())
    {
        if (extended)
        {
            // Without an Lc the extended Le needs its own leading 00; behind an extended Lc it is
            // the two bytes only.
            if (mCommandData.empty())
                data.push_back('\0');
            appendExtendedLength(data, *mLe);
        }
        else
            appendShortLength(data, *mLe);
    }

    const std::size_t written = data.size() - start;
    // serializedSize and this method must take the same branches; a mismatch is thrown rather than
    // returned.
    if (written != size)
        TREVALK_THROW(mLogger, 7, InternalErrorException, "InternalErrorException",
                      "serialization failed. check length (" + std::to_string(written) +
                          ") != serialized length (" + std::to_string(size) + ")");
}

void CommandApdu::appendShortLength(std::string& data, std::uint64_t value) const
{
    if (value > SHORT_LENGTH_MAX)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                      "length (" + std::to_string(value) + ") exceeds " + std::to_string(SHORT_LENGTH_MAX));
    // 256 & 0xFF writes 0x00, the short encoding of 256.
    data.push_back(static_cast<char>(value & 0xFFu));
}

void CommandApdu::appendExtendedLength(std::string& data, std::uint64_t value) const
{
    if (value > EXTENDED_LENGTH_MAX)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                      "length (" + std::to_string(value) + ") exceeds " +
                          std::to_string(EXTENDED_LENGTH_MAX));
    // High byte first: 300 gives 0x01 0x2C, and 65536 masks to 0x00 0x00.
    data.push_back(static_cast<char>((value >> 8) & 0xFFu));
    data.push_back(static_cast<char>(value & 0xFFu));
}

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
