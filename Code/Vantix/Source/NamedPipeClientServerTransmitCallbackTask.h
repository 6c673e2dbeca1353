// Runs the callback of one one-way message on a callback-pool thread.
#pragma once

#include "NamedPipeClientServer.h"

#include <trevalk/Logger.h>

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/Task.h>

#include <string>

namespace trevalk
{

class NamedPipeClientServerTransmitCallbackTask : public Poco::Task
{
public:
    /// A new task named "NamedPipeClientServerTransmitCallbackTask_" and the
    /// next number of the process-wide counter (from 1).
    static Poco::AutoPtr<NamedPipeClientServerTransmitCallbackTask>
    create(Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback, std::string data);

    NamedPipeClientServerTransmitCallbackTask(
        const std::string& name, Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback,
        std::string data);

    /// The callback's transmit with a copy of the data, if a callback is set.
    void runTask() override;

protected:
    ~NamedPipeClientServerTransmitCallbackTask() override;

private:
    Logger logger;
    Poco::SharedPtr<NamedPipeClientServer::ServerMessageCallback> callback;
    std::string data;
};

} // namespace trevalk
