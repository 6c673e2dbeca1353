/*
 * Encodes and decodes token frames. serialize writes the code, the little-endian length, the
 * payload and a CRC-8 over those bytes; parse checks the length and the CRC before it takes the
 * code and payload. The reply class parses through the base into a scratch object and reads the
 * first payload byte as the status. A failed parse therefore never alters a reply, and its getters
 * always see a payload that starts with the status byte.
 */
#include "wq/device/private/WQTokenCommand.h"

#include <iostream>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
void printError(const char* text)
{
    std::cerr << text << std::endl;
}
} // namespace

WQTokenCommand::WQTokenCommand() : mCode(0) {}

WQTokenCommand::WQTokenCommand(int code) : mCode(code) {}

WQTokenCommand::WQTokenCommand(int code, const std::vector<std::uint8_t>& payload)
    : mCode(code), mPayload(payload)
{
}

WQTokenCommand::~WQTokenCommand() {}

std::vector<std::uint8_t> WQTokenCommand::serialize() const
{
    // A longer payload would go out under a wrapped length and the peer would
    // read a different frame than the one meant.
    if (mPayload.size() > kMaxFramePayload)
    {
        printError("Error! Payload too long.");
        return {};
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(mPayload.size() + 4);
    // Only the low byte of the code goes out. For a 300-byte payload the length bytes are 0x2C and
    // then 0x01, since 300 = 0x012C.
    frame.push_back(static_cast<std::uint8_t>(mCode & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(mPayload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((mPayload.size() >> 8) & 0xFF));
    frame.insert(frame.end(), mPayload.begin(), mPayload.end());
    frame.push_back(crc8(frame.data(), frame.size()));
    return frame;
}

int WQTokenCommand::getCode() const
{
    return mCode;
}

std::vector<std::uint8_t> WQTokenCommand::getPayload() const
{
    return mPayload;
}

bool WQTokenCommand::parse(const std::vector<std::uint8_t>& data)
{
    if (data.size() < 3)
    {
        printError("Error! Input buffer is not full.");
        return false;
    }
    // The length is little-endian: bytes 0x2C 0x01 give 300, so the frame needs at least 304 bytes
    // once the three header bytes and the check byte are counted.
    const std::size_t n = data[1] + 256u * data[2];
    if (n + 4 > data.size())
    {
        printError("Error! Input buffer is not full.");
        return false;
    }
    if (crc8(data.data(), n + kFrameHeaderSize) != data[n + kFrameHeaderSize])
    {
        printError("Error! Invalid CRC.");
        return false;
    }
    mCode = data[0];
    mPayload.assign(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    return true;
}

WQTokenCommandReply::WQTokenCommandReply() {}

WQTokenCommandReply::~WQTokenCommandReply() {}

std::vector<std::uint8_t> WQTokenCommandReply::getPayload() const
{
    if (mPayload.empty())
        return {};
    return std::vector<std::uint8_t>(mPayload.begin() + 1, mPayload.end());
}

bool WQTokenCommandReply::parse(const std::vector<std::uint8_t>& data)
{
    WQTokenCommandReply parsed;
    if (!parsed.WQTokenCommand::parse(data) || parsed.mPayload.empty())
        return false;
    *this = parsed;
    return true;
}

bool WQTokenCommandReply::isOk() const
{
    return getStatus() == 0;
}

std::uint8_t WQTokenCommandReply::getStatus() const
{
    // Only a default-constructed reply has an empty payload, because parse rejects frames without
    // a status byte; 0xFF keeps isOk false for it.
    if (mPayload.empty())
        return 0xFF;
    return mPayload.front();
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
