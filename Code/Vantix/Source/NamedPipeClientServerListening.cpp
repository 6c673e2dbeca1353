// The server half of the channel: starting the listening tasks. Linked only
// into the program that serves the pipe (trevalk_pipe_server).
#include "NamedPipeClientServer.h"
#include "NamedPipeClientServerImpl.h"
#include "NamedPipeClientServerListeningServiceTask.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

namespace trevalk
{

// Server-only entry point, compiled in the listening translation unit. It forwards to the Impl
// under the same null guard.
void NamedPipeClientServer::startListening(Poco::SharedPtr<ServerMessageCallback> callback, unsigned count)
{
    if (mImpl == nullptr)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    mImpl->startListening(callback, count);
}

void NamedPipeClientServer::Impl::startListening(Poco::SharedPtr<ServerMessageCallback> callback,
                                                 unsigned count)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::startListening");
    // The session is held for the whole loop, so stopListening or offeredInstances cannot see a
    // half-started batch.
    const auto session = taskManager.getExclusiveSession();
    for (unsigned i = 0; i < count; ++i)
    {
        // collect() reclaims threads of finished tasks, so available() counts only truly busy
        // threads.
        servicePool.collect();
        // With no free thread, capacity doubles: for count 3 on a pool of 2, the third pass grows
        // it to 4.
        if (servicePool.available() < 1)
            servicePool.addCapacity(servicePool.capacity());
        // duplicate() adds the reference the TaskManager takes over; the temporary AutoPtr drops
        // its own.
        session->get()->start(
            NamedPipeClientServerListeningServiceTask::create(pipeName, callback).duplicate());
    }
}

} // namespace trevalk
