/*
 * Builds and parses tray messages: one type byte followed by text. QuerySessionKey carries a token
 * name and QuerySessionKeyResponse carries a session key. Both serialize through Base::writeTo and
 * parse through Base::textOf, which checks the leading byte against the expected type and returns
 * the rest. Session-key copies are wiped with SecureZeroMemory, and the logs record only text
 * sizes.
 */
#include "TrayApplicationMessage.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "winbase_mem.h"

#include <cstring>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
namespace TrayApplicationMessage
{

namespace
{
const char* const kLoggerName = "trevalk.pcsc.TrayApplicationMessage";
} // namespace

// Accepts only the three known type values and returns them unchanged. Any other byte throws
// InvalidDataException.
Byte parseMessageType(Byte type)
{
    if (type == QUERY_SESSION_KEY || type == QUERY_SESSION_KEY_RESPONSE || type == UNKNOWN_MESSAGE)
        return type;
    throw InvalidDataException("invlid type data");
}

Base::Base(Byte messageType) : logger(kLoggerName), type(messageType) {}

// Only the type is copied; the logger is rebuilt from the shared name.
Base::Base(const Base& other) : Serializable(), logger(kLoggerName), type(other.type) {}

Base::~Base() {}

Byte Base::getType() const
{
    return static_cast<Byte>(type);
}

// Needs one byte for the type plus the text. A 5-byte text needs length 6, and length 5 or a null
// buffer throws LengthException.
std::size_t Base::writeTo(unsigned char* buffer, std::size_t length, const std::string& text) const
{
    const std::size_t size = 1 + text.size();
    if (buffer == nullptr || length < size)
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException", "buffer too small");
    buffer[0] = getType();
    // Empty text skips the copy, so only the type byte is written and 1 is returned.
    if (!text.empty())
        std::memcpy(buffer + 1, text.data(), text.size());
    return size;
}

std::size_t Base::writeTo(std::string& out, const std::string& text) const
{
    // The old contents of out are wiped before being overwritten, so a reused buffer leaves no
    // earlier key in freed memory.
    SecureZeroMemory(out.data(), out.size());
    out.assign(1, static_cast<char>(getType()));
    out += text;
    return out.size();
}

// An empty input is read as type byte 0 and then checked like any other byte.
std::string Base::textOf(const std::string& bytes, Byte expected, const Logger& logger)
{
    const Byte first = bytes.empty() ? 0 : static_cast<Byte>(bytes[0]);
    // A known but different type, such as UNKNOWN_MESSAGE when a query is expected, passes
    // parseMessageType and then fails here.
    if (parseMessageType(first) != expected)
        TREVALK_THROW(logger, 7, InvalidDataException, "trevalk::InvalidDataException",
                      "invalid message type");
    // Drops the type byte: the type byte followed by "abc" yields "abc".
    return bytes.substr(1);
}

QuerySessionKey::QuerySessionKey(std::string name)
    : Base(QUERY_SESSION_KEY), logger(kLoggerName), tokenName(std::move(name))
{
}

QuerySessionKey::QuerySessionKey(const QuerySessionKey& other)
    : Base(other), logger(kLoggerName), tokenName(other.tokenName)
{
}

QuerySessionKey::~QuerySessionKey() {}

QuerySessionKey QuerySessionKey::parse(std::string bytes)
{
    const Logger logger(kLoggerName);
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKey::parse");
    // Throws before any object is built when the type byte does not match.
    const QuerySessionKey message(textOf(bytes, QUERY_SESSION_KEY, logger));
    // No line carries the token name.
    TREVALK_LOG(logger, 8, returnLine("QuerySessionKey", "message", notShownText(message.tokenName.size())));
    return message;
}

std::size_t QuerySessionKey::serializeTo(unsigned char* buffer, std::size_t length) const
{
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKey::serializeTo");
    TREVALK_RETURN(logger, "std::size_t", writeTo(buffer, length, tokenName));
}

std::size_t QuerySessionKey::serializeTo(std::string& out) const
{
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKey::serializeTo");
    TREVALK_RETURN(logger, "std::size_t", writeTo(out, tokenName));
}

std::size_t QuerySessionKey::serializedSize() const
{
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKey::serializedSize");
    // One type byte plus the token name, matching what serializeTo writes.
    const std::size_t size = sizeof(Byte) + tokenName.size();
    TREVALK_LOG(logger, 8,
                "returns (std::size_t)sizeof( Byte ) + this->tokenName.size() = " + std::to_string(size));
    return size;
}

std::string QuerySessionKey::getTokenName() const
{
    return tokenName;
}

QuerySessionKeyResponse::QuerySessionKeyResponse(std::string key)
    : Base(QUERY_SESSION_KEY_RESPONSE), logger(kLoggerName), sessionKey(key)
{
    // Copied, not moved: a moved short string keeps its bytes in the
    // parameter's own buffer, where wiping its (then empty) text would miss them.
    SecureZeroMemory(key.data(), key.size());
}

// Each copy holds its own key bytes, which its destructor wipes.
QuerySessionKeyResponse::QuerySessionKeyResponse(const QuerySessionKeyResponse& other)
    : Base(other), logger(kLoggerName), sessionKey(other.sessionKey)
{
}

QuerySessionKeyResponse::~QuerySessionKeyResponse()
{
    // Wipes the key before the string's storage is released.
    SecureZeroMemory(sessionKey.data(), sessionKey.size());
}

QuerySessionKeyResponse QuerySessionKeyResponse::parse(std::string bytes)
{
    const Logger logger(kLoggerName);
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKeyResponse::parse");
    std::string key = textOf(bytes, QUERY_SESSION_KEY_RESPONSE, logger);
    // The raw input still holds the key after the type byte, so it is wiped once the key has been
    // extracted.
    SecureZeroMemory(bytes.data(), bytes.size());
    // key is passed as an lvalue, so the constructor's parameter is a copy. That copy is wiped
    // inside the constructor, and the local copy is wiped on the next line.
    QuerySessionKeyResponse response(key);
    SecureZeroMemory(key.data(), key.size());
    TREVALK_LOG(logger, 8,
                returnLine("QuerySessionKeyResponse", "response", notShownText(response.sessionKey.size())));
    return response;
}

std::size_t QuerySessionKeyResponse::serializeTo(unsigned char* buffer, std::size_t length) const
{
    TREVALK_METHOD_TRACER(
        logger, "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKeyResponse::serializeTo");
    TREVALK_RETURN(logger, "std::size_t", writeTo(buffer, length, sessionKey));
}

std::size_t QuerySessionKeyResponse::serializeTo(std::string& out) const
{
    TREVALK_METHOD_TRACER(
        logger, "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKeyResponse::serializeTo");
    TREVALK_RETURN(logger, "std::size_t", writeTo(out, sessionKey));
}

std::size_t QuerySessionKeyResponse::serializedSize() const
{
    TREVALK_METHOD_TRACER(
        logger, "trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKeyResponse::serializedSize");
    // One type byte plus the key, the length serializeTo produces.
    const std::size_t size = sizeof(Byte) + sessionKey.size();
    TREVALK_LOG(logger, 8,
                "returns (std::size_t)sizeof( Byte ) + this->sessionKey.size() = " + std::to_string(size));
    return size;
}

std::string QuerySessionKeyResponse::getSessionKey() const
{
    // Returns a separate string; the caller is responsible for wiping it.
    return sessionKey;
}

} // namespace TrayApplicationMessage
} // namespace pcsc
} // namespace windows
} // namespace trevalk
