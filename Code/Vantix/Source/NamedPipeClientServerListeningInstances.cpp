// The server half of the channel: which listening tasks offer an instance.
#include "NamedPipeClientServer.h"
#include "NamedPipeClientServerImpl.h"
#include "NamedPipeClientServerListeningServiceTask.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

namespace trevalk
{

unsigned NamedPipeClientServer::offeredInstances()
{
    if (mImpl == nullptr)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return mImpl->offeredInstances();
}

unsigned NamedPipeClientServer::Impl::offeredInstances()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipeClientServer::Impl::offeredInstances");
    const auto session = taskManager.getExclusiveSession();
    unsigned offered = 0;
    // A task whose instance could not be created ends at its first wait for
    // a client; until then offersInstance shows it.
    for (Poco::AutoPtr<Poco::Task> task : session->get()->taskList())
    {
        auto* listening = dynamic_cast<NamedPipeClientServerListeningServiceTask*>(task.get());
        if (listening != nullptr && listening->state() != Poco::Task::TASK_FINISHED &&
            listening->offersInstance())
            ++offered;
    }
    TREVALK_RETURN(logger, "unsigned", offered);
}

} // namespace trevalk
