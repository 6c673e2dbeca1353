// The channel's implementation: the service pool and task manager of the
// server side, and the client's request.
#pragma once

#include "NamedPipeClientServer.h"

#include <trevalk/ConcurrentObject.h>
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <string>

namespace trevalk
{

/// The pool "NamedPipeClientServerServiceThreadPool" (1 to 2 threads, grown
/// as listening tasks are added) runs the listening tasks; every use of the
/// task manager goes through an exclusive session. On the client side the
/// pool and the manager are made and never used.
class NamedPipeClientServer::Impl
{
public:
    explicit Impl(std::string pipeName);
    /// stopListening, then the manager and the pool (which joins its threads).
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    /// Starts count listening tasks under the manager's session (server half).
    void startListening(Poco::SharedPtr<ServerMessageCallback> callback, unsigned count);
    /// The listening tasks that run with a pipe instance (server half).
    unsigned offeredInstances();
    /// Cancels every listening task and waits until all have ended: at most
    /// one 250 ms wait each, or the end of a running transceive callback.
    void stopListening();
    /// The client's request (see NamedPipeClientServer::transceive).
    std::string transceive(std::string request);

private:
    Logger logger;
    Poco::ThreadPool servicePool;
    ConcurrentObject<Poco::TaskManager> taskManager;
    std::string pipeName;
};

} // namespace trevalk
