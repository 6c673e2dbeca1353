#include "NamedPipeClientServerListeningServiceTask.h"

#include "BlockNamedPipe.h"
#include "NamedPipeClientServerTransmitCallbackTask.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace trevalk
{

namespace
{
std::mutex gNameCounterLock;
std::uint32_t gNameCounter = 1;
} // namespace

Poco::AutoPtr<NamedPipeClientServerListeningServiceTask> NamedPipeClientServerListeningServiceTask::create(
    const std::string& pipeName, Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback)
{
    const Logger logger("trevalk.NamedPipeClientServer");
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerListeningServiceTask::create");
    Poco::AutoPtr<NamedPipeClientServerListeningServiceTask> task;
    {
        std::lock_guard<std::mutex> lock(gNameCounterLock);
        task = new NamedPipeClientServerListeningServiceTask(
            "NamedPipeClientServerListeningServiceTask_" + std::to_string(gNameCounter), pipeName, callback);
        ++gNameCounter;
    }
    TREVALK_LOG(logger, 8,
                returnLine("Poco::AutoPtr<NamedPipeClientServerListeningServiceTask>", "task", task->name()));
    return task;
}

NamedPipeClientServerListeningServiceTask::NamedPipeClientServerListeningServiceTask(
    const std::string& name, const std::string& namedPipeName,
    Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> messageCallback)
    : ServiceTask(name), logger("trevalk.NamedPipeClientServer"),
      callbackPool("NamedPipeClientServerMessageCallbackThreadPool", 1, 2, 60),
      callbackTaskManager(Poco::SharedPtr<Poco::TaskManager>(new Poco::TaskManager(callbackPool))),
      callback(messageCallback), pipeName(namedPipeName),
      stopping(std::make_shared<std::atomic<bool>>(false)),
      pipe(new NamedPipeClientServer::PipeObject(
          Poco::SharedPtr<BlockNamedPipe>(new BlockNamedPipe(pipeName, NamedPipe::SERVER_MODE)))),
      instanceCreated(false)
{
    TREVALK_METHOD_TRACER(
        logger,
        "trevalk::NamedPipeClientServerListeningServiceTask::NamedPipeClientServerListeningServiceTask");
    // An answer that its client does not read would otherwise keep a stop
    // waiting for as long as the client stays.
    const auto session = pipe->getExclusiveSession();
    (*session->get())->stopTransmitWhen([flag = stopping] { return flag->load(); });
    instanceCreated = (*session->get())->isConnected();
}

void NamedPipeClientServerListeningServiceTask::cancel()
{
    stopping->store(true);
    ServiceTask::cancel();
}

NamedPipeClientServerListeningServiceTask::~NamedPipeClientServerListeningServiceTask()
{
    TREVALK_METHOD_TRACER(
        logger,
        "trevalk::NamedPipeClientServerListeningServiceTask::~NamedPipeClientServerListeningServiceTask");
    try
    {
        stopAllCallbacks();
    }
    catch (...)
    {
        // Only lock failures can come here; a destructor lets nothing out.
    }
}

void NamedPipeClientServerListeningServiceTask::runServiceTask()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerListeningServiceTask::runServiceTask");
    bool connected = false;
    while (!connected && !isCancelled())
    {
        try
        {
            const auto session = pipe->getExclusiveSession();
            (*session->get())->waitForClient();
            connected = true;
        }
        catch (const TimeoutException& e)
        {
            TREVALK_LOG(logger, 8, e.what());
        }
    }
    if (isCancelled())
        return;

    // One client's failure ends its connection, not the server: a client
    // that closes at once, sends a broken block, or whose request fails in
    // the callback would otherwise leave the program without this instance.
    try
    {
        serveConnectedClient();
    }
    catch (const CanceledException&)
    {
        // Stopped while an answer waited for its reader: no client's failure;
        // the connection ends with the task's pipe.
        if (!isCancelled())
            TREVALK_LOG(logger, 4, "named pipe client dropped" + currentExceptionSuffix());
    }
    catch (...)
    {
        TREVALK_LOG(logger, 4, "named pipe client dropped" + currentExceptionSuffix());
    }
    if (isCancelled())
        return;
    const auto session = pipe->getExclusiveSession();
    (*session->get())->disconnectClient();
}

void NamedPipeClientServerListeningServiceTask::serveConnectedClient()
{
    // A client that sends nothing would keep the instance, and with it every
    // other client, out for as long as it stays: it has a few seconds from
    // the connect for its whole block.
    const auto connected = std::chrono::steady_clock::now();
    BlockNamedPipe::Block block;
    bool received = false;
    while (!received && !isCancelled())
    {
        try
        {
            const auto session = pipe->getExclusiveSession();
            block = (*session->get())->receive(connected, [this] { return isCancelled(); });
            received = true;
        }
        catch (const TimeoutException& e)
        {
            TREVALK_LOG(logger, 8, e.what());
        }
        catch (const CanceledException&)
        {
            // Stopped while the client's block was still coming: the
            // connection ends with the task's pipe.
            return;
        }
    }
    if (!received)
        return;
    switch (block.getType())
    {
    case BlockNamedPipe::Block::TRANSMIT_MESSAGE:
        if (!callback.isNull())
            startTransmitCallback(block.getData());
        break;
    case BlockNamedPipe::Block::TRANSCEIVE_MESSAGE:
        if (!callback.isNull())
            startTransceiveCallback(block.getData());
        break;
    default:
        break;
    }
}

void NamedPipeClientServerListeningServiceTask::startTransmitCallback(std::string data)
{
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::NamedPipeClientServerListeningServiceTask::startTransmitCallback");
    const auto session = callbackTaskManager.getExclusiveSession();
    Poco::TaskManager& manager = *session->get();
    if (manager.count() != 0)
        return;
    callbackPool.collect();
    if (callbackPool.available() < 1)
        callbackPool.addCapacity(callbackPool.capacity());
    manager.start(NamedPipeClientServerTransmitCallbackTask::create(callback, std::move(data)).duplicate());
}

void NamedPipeClientServerListeningServiceTask::startTransceiveCallback(std::string data)
{
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::NamedPipeClientServerListeningServiceTask::startTransceiveCallback");
    if (!callback.isNull())
        callback->transceive(pipe, std::move(data));
}

void NamedPipeClientServerListeningServiceTask::stopAllCallbacks()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerListeningServiceTask::stopAllCallbacks");
    const auto session = callbackTaskManager.getExclusiveSession();
    session->get()->cancelAll();
    session->get()->joinAll();
}

bool NamedPipeClientServerListeningServiceTask::offersInstance() const
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerListeningServiceTask::offersInstance");
    // Not the pipe object's session: the task holds it while it waits for a
    // client or reads a block, and a transceive callback for as long as its
    // user takes (the tray's session-key dialog). The tray program counts the
    // instances on its window thread before it makes its window and icon; a
    // driver's query that came first would keep the program without an icon
    // until the dialog was answered.
    TREVALK_RETURN(logger, "bool", instanceCreated.load());
}

} // namespace trevalk
