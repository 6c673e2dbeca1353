// The messages between the reader driver and the tray program: the driver's
// session-key question and the tray program's answer.
#pragma once

#include "Foundation/Byte.h"
#include "Foundation/Serializable.h"

#include <trevalk/Logger.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
namespace TrayApplicationMessage
{

/// Message type bytes: the first byte of a message, followed by its text.
enum : Byte
{
    QUERY_SESSION_KEY = 1,
    QUERY_SESSION_KEY_RESPONSE = 130,
    /// Passes the type check; no message class has it.
    UNKNOWN_MESSAGE = 255
};

/// The type of a first byte: 1, 130 and 255 as they are;
/// InvalidDataException "invlid type data" for any other (nothing logged).
Byte parseMessageType(Byte type);

/// A message: its type byte and the text behind it, 8-bit bytes of any
/// value, without length field or terminator. No log line carries the text.
class Base : public Serializable
{
public:
    explicit Base(Byte type);
    Base(const Base& other);
    ~Base() override;

    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override = 0;
    std::size_t serializeTo(std::string& out) const override = 0;
    std::size_t serializedSize() const override = 0;

    Byte getType() const;

protected:
    Logger logger;
    std::int32_t type;

    /// The type byte and text into buffer; LengthException "buffer too
    /// small" (nothing written) when length is below 1 + the text's length.
    std::size_t writeTo(unsigned char* buffer, std::size_t length, const std::string& text) const;
    /// Replaces out (its old content wiped) with the type byte and text.
    std::size_t writeTo(std::string& out, const std::string& text) const;
    /// The text of a message of the expected type: InvalidDataException
    /// "invlid type data" for an unknown first byte (an empty message
    /// counts as the byte 0), "invalid message type" for another type.
    static std::string textOf(const std::string& bytes, Byte expected, const Logger& logger);
};

/// The driver's question (type 1) with the token's name.
class QuerySessionKey : public Base
{
public:
    explicit QuerySessionKey(std::string tokenName);
    QuerySessionKey(const QuerySessionKey& other);
    ~QuerySessionKey() override;

    /// See Base::textOf; the name is every byte after the first.
    static QuerySessionKey parse(std::string bytes);

    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override;
    std::size_t serializeTo(std::string& out) const override;
    std::size_t serializedSize() const override;

    std::string getTokenName() const;

private:
    Logger logger;
    std::string tokenName;
};

/// The tray program's answer (type 130) with the typed session key, empty
/// when the user cancelled. The key is wiped when the message goes.
class QuerySessionKeyResponse : public Base
{
public:
    explicit QuerySessionKeyResponse(std::string sessionKey);
    QuerySessionKeyResponse(const QuerySessionKeyResponse& other);
    ~QuerySessionKeyResponse() override;

    /// See Base::textOf; the key is every byte after the first.
    static QuerySessionKeyResponse parse(std::string bytes);

    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override;
    std::size_t serializeTo(std::string& out) const override;
    std::size_t serializedSize() const override;

    std::string getSessionKey() const;

private:
    Logger logger;
    std::string sessionKey;
};

} // namespace TrayApplicationMessage
} // namespace pcsc
} // namespace windows
} // namespace trevalk
