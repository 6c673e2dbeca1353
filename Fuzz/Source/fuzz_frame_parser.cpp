// The command and reply frame parsers against received bytes: no crash, the
// same verdict and values as the token's own frame parser (Tools/token), and a
// parsed frame serialises back to the bytes it was read from.
#include "FuzzSupport.h"

#include "TokenWire.h"
#include "wq/device/private/WQTokenCommand.h"

using trevalk::Fuzz::Bytes;
using trevalk::Fuzz::finding;
using trevalk::Smartcard::Vantix::WQTokenCommand;
using trevalk::Smartcard::Vantix::WQTokenCommandReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    trevalk::Fuzz::quietStandardError();
    const Bytes bytes(data, data + size);
    const auto token = trevalk::Simulator::parseFrame(bytes);

    WQTokenCommand command(0x77, {0x01});
    const bool parsed = command.parse(bytes);
    if (parsed != token.has_value())
        finding("the frame parser and the token's disagree on a frame");
    if (!parsed)
    {
        if (command.getCode() != 0x77 || command.getPayload() != Bytes{0x01})
            finding("a refused frame changed the command");
    }
    else
    {
        if (command.getCode() != token->code || command.getPayload() != token->payload)
            finding("the frame parser read other values than the token's");
        const Bytes again = command.serialize();
        if (again.size() > bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin()))
            finding("a parsed frame does not serialise to its bytes");
    }

    WQTokenCommandReply reply;
    const bool replyParsed = reply.parse(bytes);
    if (replyParsed != (parsed && !token->payload.empty()))
        finding("the reply parser's verdict is wrong");
    if (replyParsed)
    {
        if (reply.getStatus() != token->payload[0] || reply.isOk() != (token->payload[0] == 0))
            finding("the reply status is wrong");
        if (reply.getPayload() != Bytes(token->payload.begin() + 1, token->payload.end()))
            finding("the reply data are wrong");
    }
    return 0;
}
