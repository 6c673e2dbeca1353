// Token command and reply frames: a code byte, a 16-bit little-endian payload
// length, the payload and a CRC-8 over everything before it.
#pragma once

#include "wq/WQTokenProtocol.h"

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// A command frame. Writes no log and throws nothing: failures are a false or
/// empty result and one line on the standard error stream.
class WQTokenCommand
{
public:
    /// An empty command whose code is set by parse (used for replies).
    WQTokenCommand();
    explicit WQTokenCommand(int code);
    WQTokenCommand(int code, const std::vector<std::uint8_t>& payload);
    virtual ~WQTokenCommand();

    /// The frame of this command; empty (with a standard-error line) when the
    /// payload is too long for the length field.
    virtual std::vector<std::uint8_t> serialize() const;
    virtual int getCode() const;
    virtual std::vector<std::uint8_t> getPayload() const;
    /// Reads one frame from the start of data; bytes after its check byte are
    /// ignored. On failure the object is left unchanged.
    virtual bool parse(const std::vector<std::uint8_t>& data);

protected:
    int mCode;
    std::vector<std::uint8_t> mPayload;
};

/// A reply frame: the first payload byte is the token's status (0 = success),
/// the rest is the reply data.
class WQTokenCommandReply : public WQTokenCommand
{
public:
    WQTokenCommandReply();
    virtual ~WQTokenCommandReply();

    /// The reply data: the payload without its status byte.
    std::vector<std::uint8_t> getPayload() const override;
    /// A frame whose payload holds at least the status byte.
    bool parse(const std::vector<std::uint8_t>& data) override;
    virtual bool isOk() const;
    /// The status byte; 0xFF when the payload is empty.
    virtual std::uint8_t getStatus() const;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
