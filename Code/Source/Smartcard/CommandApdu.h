// A command APDU (ISO/IEC 7816-4) as an application sends it to the card.
#pragma once

#include "Foundation/Serializable.h"
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

/// Header CLA INS P1 P2, optional command data (announced by Lc) and an
/// optional expected response length Le. Parsing keeps only these values;
/// the encoding chooses the length format anew: short whenever both lengths
/// fit it, else extended for both. A plain value: not changed after
/// construction except through setLe; one thread at a time.
class CommandApdu : public Serializable
{
public:
    /// The expected response length Le (1 to 65536).
    typedef std::uint64_t LengthExpected;
    /// The command data length Lc (the size of the command data).
    typedef std::uint64_t LengthCommand;

    static constexpr std::size_t HEADER_SIZE = 4;
    /// The length field right behind the header (Lc, or Le in case 2).
    static constexpr std::size_t SHORT_FIRST_LENGTH_SIZE = 1;
    static constexpr std::size_t EXT_FIRST_LENGTH_SIZE = 3;
    /// The Le field behind the command data (case 4).
    static constexpr std::size_t SHORT_SECOND_LENGTH_SIZE = 1;
    static constexpr std::size_t EXT_SECOND_LENGTH_SIZE = 2;

    /// Parses length bytes at data as a command of case 1, 2, 3 or 4 in the
    /// short or extended format. Throws InvalidParameterException for fewer
    /// than 4 bytes and for bytes that match no case.
    CommandApdu(const unsigned char* data, std::size_t length);
    CommandApdu(const CommandApdu& other);
    CommandApdu& operator=(const CommandApdu& other);
    ~CommandApdu() override;

    /// Writes the encoding from the start of buffer and returns its length.
    /// Throws LengthException "buffer too small" (writing nothing) when length
    /// is below serializedSize(); otherwise as serializedSize() and the length
    /// fields refuse.
    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override;
    /// Replaces the content of data with the encoding and returns its length.
    /// Throws InvalidParameterException "length (" Le ") exceeds 65536" for an
    /// Le that no length field holds.
    std::size_t serializeTo(std::string& data) const override;
    /// The length of the encoding. Throws InvalidDataException "command data
    /// size exceeds max size" for more than 65535 bytes of command data.
    std::size_t serializedSize() const override;

    /// Whether the encoding uses the extended format: more than 255 bytes of
    /// command data, or an Le above 256.
    bool isExtendedLength() const;
    /// Whether there are command data.
    bool isLcSet() const;
    /// Whether an Le is present.
    bool isLeSet() const;
    /// The size of the command data. Throws InvalidStateException "length
    /// command (LC) is not set" when there are none.
    LengthCommand getLc() const;
    /// Throws InvalidStateException "length expected (LE) is not set" when
    /// there is no Le.
    LengthExpected getLe() const;
    /// Creates the Le when absent and sets it; the range is checked when the
    /// command is encoded.
    void setLe(LengthExpected le);

private:
    /// The parse step of the constructor.
    void init(const std::string& bytes);
    /// Appends the encoding to data and checks its length against size.
    void encode(std::string& data, std::size_t size) const;
    /// A one-byte length field (1 to 256, 256 written as 0x00).
    void appendShortLength(std::string& data, std::uint64_t value) const;
    /// A two-byte length field, high byte first (1 to 65536, 65536 written as 0x00 0x00).
    void appendExtendedLength(std::string& data, std::uint64_t value) const;

    Logger mLogger;
    unsigned char mCla;
    unsigned char mIns;
    unsigned char mP1;
    unsigned char mP2;
    std::string mCommandData;
    Poco::SharedPtr<LengthExpected> mLe;
};

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
