#include "NamedPipeClientServerImpl.h"

#include "BlockNamedPipe.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

namespace trevalk
{

NamedPipeClientServer::Impl::Impl(std::string name)
    : logger("trevalk.NamedPipeClientServer"),
      servicePool("NamedPipeClientServerServiceThreadPool", 1, 2, 60),
      taskManager(Poco::SharedPtr<Poco::TaskManager>(new Poco::TaskManager(servicePool))),
      pipeName(std::move(name))
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::Impl");
}

NamedPipeClientServer::Impl::~Impl()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::~Impl");
    try
    {
        stopListening();
    }
    catch (...)
    {
        // Only lock failures can come here; a destructor lets nothing out.
    }
}

void NamedPipeClientServer::Impl::stopListening()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::stopListening");
    const auto session = taskManager.getExclusiveSession();
    session->get()->cancelAll();
    session->get()->joinAll();
}

std::string NamedPipeClientServer::Impl::transceive(std::string request)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::transceive");
    BlockNamedPipe pipe(pipeName, NamedPipe::CLIENT_MODE);
    pipe.transmit(BlockNamedPipe::TransceiveMessageBlock(std::move(request)));
    // The answer may wait for the user as long as the user takes; only the
    // rest of the answer block, once it has begun, is bounded.
    BlockNamedPipe::Block answer;
    for (bool answered = false; !answered;)
    {
        try
        {
            answer = pipe.receive();
            answered = true;
        }
        catch (const TimeoutException&)
        {
            // Nothing yet: the pipe's waits are short; keep waiting.
        }
    }
    switch (answer.getType())
    {
    case BlockNamedPipe::Block::RESPONSE_MESSAGE:
        // The answer may carry a session key: its size only.
        TREVALK_LOG(logger, 8,
                    returnLine("std::string", "answer.getData()", notShownText(answer.getDataLength())));
        return answer.getData();
    case BlockNamedPipe::Block::RESPONSE_ERROR:
        TREVALK_THROW(logger, 7, ErrorResponseException, "ErrorResponseException", "remote error");
    default:
        TREVALK_THROW(logger, 7, IOException, "IOException", "tranceive error. invalid response type");
    }
}

} // namespace trevalk
