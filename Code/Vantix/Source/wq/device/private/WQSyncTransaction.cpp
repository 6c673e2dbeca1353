#include "wq/device/private/WQSyncTransaction.h"

#include "wq/device/IWQToken.h"
#include "wq/socket/IWQSocket.h"
#include <trevalk/Log.h>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

const char* WQSyncTransaction::statusText(std::uint8_t status)
{
    switch (status)
    {
    case 1:
        return "Unknown command";
    case 2:
        return "Smart-card error";
    case 3:
        return "Smart-card was not initialized";
    case 4:
        return "Invalid smart-card transport protocol";
    case 5:
        return "Error get info battery";
    case 6:
        return "Error set time";
    case 7:
        return "Error get serial number";
    case 8:
        return "Invalid APDU";
    case 9:
        return "Invalid format message";
    case 10:
        return "Invalid session key";
    case 11:
        return "FileSystem error";
    default:
        return "Unknown status";
    }
}

WQSyncTransaction::WQSyncTransaction(IWQSocket& socket)
    : mLogger("trevalk.Smartcard.Reader.WQTransaction"), mSocket(&socket)
{
}

void WQSyncTransaction::execute(const WQTokenCommand& command, WQTokenCommandReply& reply,
                                std::uint32_t timeoutMs)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQSyncTransaction::execute");
    const std::vector<std::uint8_t> request = command.serialize();
    if (mLogger.is(7))
    {
        // The secure session's digest would let a reader of the log test
        // guesses of the link key offline.
        const std::vector<std::uint8_t> shown = maskKeyMaterial(request);
        TREVALK_DUMP(mLogger, 7, "request: ", shown.data(), shown.size());
    }
    // A payload too long for the length field serialises to nothing: sending
    // that would go out as an empty message that no token answers.
    if (request.empty() || !mSocket->send(request))
        TREVALK_THROW(mLogger, 7, WQCommunicationException, "WQCommunicationException", "can't send data");

    std::vector<std::uint8_t> received;
    if (!mSocket->receive(received, timeoutMs))
        TREVALK_THROW(mLogger, 7, WQCommunicationException, "WQCommunicationException",
                      "no response from token");
    if (!reply.parse(received))
        TREVALK_THROW(mLogger, 7, WQCommunicationException, "WQCommunicationException", "inavlid package");
    TREVALK_DUMP(mLogger, 7, "reply: ", received.data(), received.size());

    if (!reply.isOk())
        throw IWQToken::Exception(statusText(reply.getStatus()), reply.getStatus());
    TREVALK_LOG_RETURN_VOID(mLogger);
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
