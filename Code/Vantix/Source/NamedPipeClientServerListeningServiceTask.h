// One listening task of the pipe server: one pipe instance, one client at a
// time, one block per client.
#pragma once

#include "NamedPipeClientServer.h"

#include "Foundation/ServiceTask.h"

#include <trevalk/ConcurrentObject.h>
#include <trevalk/Logger.h>

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <memory>
#include <string>

namespace trevalk
{

/// Runs on a thread of the service pool until it is cancelled. Each cycle
/// waits for a client, reads one block, hands a request to the callback on
/// this thread (the callback writes the answer) or a one-way message to a
/// callback task, and drops the client. A client whose connection fails,
/// whose block is broken or not whole within 5 seconds of the connect, or
/// that has not read its answer within 5 seconds of the answer's first byte
/// is dropped and logged, and the next cycle serves the next client; a
/// failure of the instance itself ends the task. A cancel also ends the wait
/// of an answer for its reader.
class NamedPipeClientServerListeningServiceTask : public ServiceTask
{
public:
    /// A new task named "NamedPipeClientServerListeningServiceTask_" and the
    /// next number of the process-wide counter (from 1).
    static Poco::AutoPtr<NamedPipeClientServerListeningServiceTask>
    create(const std::string& pipeName,
           Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback);

    /// Creates the task's server instance of the pipe (a failure shows at the
    /// first wait for a client).
    NamedPipeClientServerListeningServiceTask(
        const std::string& name, const std::string& pipeName,
        Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback);

    /// Starts a transmit callback task unless one still runs; the message is
    /// dropped then.
    void startTransmitCallback(std::string data);
    /// The callback's transceive on this thread; its exceptions pass through.
    void startTransceiveCallback(std::string data);
    /// Cancels the transmit callback tasks and waits for them.
    void stopAllCallbacks();
    /// Whether the task's pipe instance exists: it was created, and it is
    /// closed only with the task. Any thread; never waits.
    bool offersInstance() const;

    /// ServiceTask::cancel, and the stop of the pipe's writes.
    void cancel() override;

protected:
    ~NamedPipeClientServerListeningServiceTask() override;

    /// Serves one client.
    void runServiceTask() override;

private:
    Logger logger;
    Poco::ThreadPool callbackPool;
    ConcurrentObject<Poco::TaskManager> callbackTaskManager;
    Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback;
    std::string pipeName;
    /// Set by cancel(); the pipe's writes look at it (shared with the pipe's
    /// stop condition, which a callback's copy of the pipe object may keep
    /// beyond the task).
    std::shared_ptr<std::atomic<bool>> stopping;
    Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe;
    /// Whether the constructor created the pipe instance; read by
    /// offersInstance without the pipe object's session.
    std::atomic<bool> instanceCreated;

    /// Reads one block and dispatches it; returns at once when cancelled first.
    void serveConnectedClient();
};

} // namespace trevalk
