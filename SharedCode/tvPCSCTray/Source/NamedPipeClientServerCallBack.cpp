/*
 * Serves the tray side of the driver's pipe: a session-key query is answered with the text typed
 * in the session-key dialog, empty when cancelled, and other request types get an error block.
 * Each answer is written under an exclusive session of the pipe object.
 */
#include "NamedPipeClientServerCallBack.h"

#include "SessionKeyDialog.h"

#include "BlockNamedPipe.h"
#include "TrayApplicationMessage.h"

#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

namespace
{
const trevalk::Logger& callbackLogger()
{
    static const trevalk::Logger* const logger =
        new trevalk::Logger("trevalk.pcsc.KW7R.NamedPipeClientServerCallBack");
    return *logger;
}
} // namespace

namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;

NamedPipeClientServerCallBack::~NamedPipeClientServerCallBack() {}

void NamedPipeClientServerCallBack::transmit(std::string)
{
    TREVALK_METHOD_TRACER(callbackLogger(), "NamedPipeClientServerCallBack::transmit");
}

void NamedPipeClientServerCallBack::transceive(
    Poco::SharedPtr<trevalk::NamedPipeClientServer::PipeObject> pipe, std::string request)
{
    TREVALK_METHOD_TRACER(callbackLogger(), "NamedPipeClientServerCallBack::transceive");
    const trevalk::Byte type =
        Message::parseMessageType(request.empty() ? 0 : static_cast<trevalk::Byte>(request[0]));
    if (type != Message::QUERY_SESSION_KEY)
    {
        const auto session = pipe->getExclusiveSession();
        (*session->get())
            ->transmit(trevalk::BlockNamedPipe::ResponseErrorBlock(std::string("invalid request")));
        return;
    }

    // The token name of the query is not used.
    Message::QuerySessionKey::parse(request);
    // The session is held across the dialog, so the pipe stays reserved for this answer while the
    // user types.
    const auto session = pipe->getExclusiveSession();
    std::string key;
    const trevalk::WipeGuard keyWiped(key);
    try
    {
        key = SessionKeyDialog::show();
    }
    catch (const trevalk::CanceledException&)
    {
        // Cancelled: the driver gets the empty key.
    }
    std::string reply = Message::QuerySessionKeyResponse(key).serialize();
    const trevalk::WipeGuard replyWiped(reply);
    (*session->get())->transmit(trevalk::BlockNamedPipe::ResponseMessageBlock(reply));
}
