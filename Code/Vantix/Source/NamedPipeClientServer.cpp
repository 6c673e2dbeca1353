/*
 * A thin public front for the named-pipe channel that forwards each call to its Impl object. The
 * object is created in the constructor and deleted in the destructor.
 */
#include "NamedPipeClientServer.h"

#include "NamedPipeClientServerImpl.h"

namespace trevalk
{

NamedPipeClientServer::ErrorResponseException::ErrorResponseException(const std::string& message)
    : Exception(message)
{
}

NamedPipeClientServer::ErrorResponseException::ErrorResponseException(const ErrorResponseException& other)
    : Exception(other)
{
}

NamedPipeClientServer::ErrorResponseException::~ErrorResponseException() noexcept {}

NamedPipeClientServer::ServerMessageCallback::~ServerMessageCallback() {}

NamedPipeClientServer::NamedPipeClientServer(std::string pipeName) : mImpl(new Impl(std::move(pipeName))) {}

NamedPipeClientServer::~NamedPipeClientServer()
{
    // Deleting the Impl cancels and joins every listening task first, so destruction can block
    // until a running transceive callback returns.
    delete mImpl;
}

std::string NamedPipeClientServer::transceive(std::string request)
{
    // Each forwarding method uses this same guard before it touches the Impl.
    if (mImpl == nullptr)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return mImpl->transceive(std::move(request));
}

} // namespace trevalk
