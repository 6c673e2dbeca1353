// The messages between the reader driver and the tray program against a
// peer's bytes: no crash, no exception outside the system's own; a message
// is taken exactly when its first byte is its type, and it serialises back
// to the bytes it was read from (type byte, then the text).
#include "FuzzSupport.h"

#include "TrayApplicationMessage.h"

#include <trevalk/Exception.h>

#include <string>

using trevalk::Fuzz::finding;
namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;

namespace
{
template <class M> void roundTrip(const std::string& bytes, unsigned type, std::string (M::*text)() const)
{
    bool taken = false;
    std::string out;
    try
    {
        const M message = M::parse(bytes);
        if (message.getType() != type || (message.*text)() != bytes.substr(1))
            finding("a message differs from its bytes");
        if (message.serializeTo(out) != bytes.size() || message.serializedSize() != bytes.size())
            finding("a message's size is not that of its bytes");
        std::string buffer(bytes.size(), '\0');
        if (message.serializeTo(reinterpret_cast<unsigned char*>(&buffer[0]), buffer.size()) !=
                bytes.size() ||
            buffer != bytes)
            finding("a message serialises into a buffer to other bytes");
        taken = true;
    }
    catch (const trevalk::Exception&)
    {
    }
    if (taken != (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == type))
        finding(taken ? "a message of another type was taken" : "a message of its type was refused");
    if (taken && out != bytes)
        finding("a message does not serialise to its bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    trevalk::Fuzz::quietStandardError();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    roundTrip<Message::QuerySessionKey>(bytes, Message::QUERY_SESSION_KEY,
                                        &Message::QuerySessionKey::getTokenName);
    roundTrip<Message::QuerySessionKeyResponse>(bytes, Message::QUERY_SESSION_KEY_RESPONSE,
                                                &Message::QuerySessionKeyResponse::getSessionKey);
    if (size == 0)
        return 0;
    bool known = false;
    try
    {
        known = Message::parseMessageType(data[0]) == data[0];
    }
    catch (const trevalk::Exception&)
    {
    }
    if (known != (data[0] == 1 || data[0] == 130 || data[0] == 255))
        finding("the type check differs from the three known types");
    return 0;
}
