/*
 * A Poco task that hands one one-way message to the callback's transmit on a callback-pool thread,
 * then ends. Tasks are built through create, which names each from a counter guarded by a mutex.
 * The task holds its own copy of the message bytes and wipes them when destroyed.
 */
#include "NamedPipeClientServerTransmitCallbackTask.h"

#include <trevalk/Log.h>

#include "winbase_mem.h"

#include <cstdint>
#include <mutex>

namespace trevalk
{

namespace
{
// This counter and its lock are local to this translation unit, so the listening tasks' counter of
// the same name is separate.
std::mutex gNameCounterLock;
std::uint32_t gNameCounter = 1;
} // namespace

Poco::AutoPtr<NamedPipeClientServerTransmitCallbackTask> NamedPipeClientServerTransmitCallbackTask::create(
    Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback, std::string data)
{
    const Logger logger("trevalk.NamedPipeClientServer");
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerTransmitCallbackTask::create");
    Poco::AutoPtr<NamedPipeClientServerTransmitCallbackTask> task;
    {
        // Construction and increment happen under one lock, so two threads never build tasks with
        // the same number.
        std::lock_guard<std::mutex> lock(gNameCounterLock);
        task = new NamedPipeClientServerTransmitCallbackTask("NamedPipeClientServerTransmitCallbackTask_" +
                                                                 std::to_string(gNameCounter),
                                                             callback, std::move(data));
        ++gNameCounter;
    }
    // Only the task name is logged, never the message data.
    TREVALK_LOG(logger, 8,
                returnLine("Poco::AutoPtr<NamedPipeClientServerTransmitCallbackTask>", "task", task->name()));
    return task;
}

NamedPipeClientServerTransmitCallbackTask::NamedPipeClientServerTransmitCallbackTask(
    const std::string& name, Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> messageCallback,
    std::string messageData)
    : Poco::Task(name), logger("trevalk.NamedPipeClientServer"), callback(messageCallback),
      data(std::move(messageData))
{
}

NamedPipeClientServerTransmitCallbackTask::~NamedPipeClientServerTransmitCallbackTask()
{
    // Wipes the message bytes before the string frees them. Copies the callback made from its
    // argument are not covered.
    SecureZeroMemory(data.data(), data.size());
}

void NamedPipeClientServerTransmitCallbackTask::runTask()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServerTransmitCallbackTask::runTask");
    // With no callback set, the task finishes without doing anything.
    if (!callback.isNull())
        callback->transmit(data);
}

} // namespace trevalk
