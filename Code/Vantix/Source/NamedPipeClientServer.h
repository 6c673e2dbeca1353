// The request/response channel between the reader driver and the tray
// program over the named pipe.
#pragma once

#include <trevalk/ConcurrentObject.h>
#include <trevalk/Exception.h>

#include <Poco/SharedPtr.h>

#include <string>

namespace trevalk
{

class BlockNamedPipe;

/// Server side (the tray program): listening tasks, each offering one pipe
/// instance, reading one block per client and handing it to the
/// application's callback. Client side (the reader driver): one connection
/// per request, one request block out, one answer block in. The server half
/// (startListening and the listening tasks) is linked only into the program
/// that serves the pipe (library trevalk_pipe_server).
class NamedPipeClientServer
{
public:
    class Impl;

    /// The one pipe name of both deliverables.
    static constexpr const char* PIPE_NAME =
        "\\\\.\\pipe\\tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52";

    /// A listening task's pipe, shared with the transceive callback.
    typedef ConcurrentObject<Poco::SharedPtr<BlockNamedPipe>> PipeObject;

    /// The application's side of the server.
    class ServerMessageCallback
    {
    public:
        virtual ~ServerMessageCallback();
        /// A one-way message arrived; runs on a callback-pool thread; nothing
        /// is sent back.
        virtual void transmit(std::string request) = 0;
        /// A request arrived; runs on the listening task's thread. The
        /// callback writes its answer block itself to pipe, under an
        /// exclusive session of it. An exception ends this client's
        /// connection without an answer.
        virtual void transceive(Poco::SharedPtr<PipeObject> pipe, std::string request) = 0;
    };

    /// The server answered with an error block.
    class ErrorResponseException : public Exception
    {
    public:
        explicit ErrorResponseException(const std::string& message);
        ErrorResponseException(const ErrorResponseException& other);
        ErrorResponseException& operator=(const ErrorResponseException& other) = default;
        ~ErrorResponseException() noexcept override;
    };

    /// Nothing is opened yet.
    explicit NamedPipeClientServer(std::string pipeName);
    /// Stops listening (waits for running callbacks), then releases all.
    virtual ~NamedPipeClientServer();

    NamedPipeClientServer(const NamedPipeClientServer&) = delete;
    NamedPipeClientServer& operator=(const NamedPipeClientServer&) = delete;

    /// Server: starts count listening tasks (count instances, count clients
    /// at a time). callback may be empty: requests then get no answer.
    void startListening(Poco::SharedPtr<ServerMessageCallback> callback, unsigned count);
    /// Server: how many listening tasks run with a pipe instance of their own
    /// (0 when no instance could be created: no client can reach the server).
    /// Waits for no client and no callback: it answers while a request is
    /// being answered, however long its callback takes.
    unsigned offeredInstances();
    /// Client: sends request in a request block and returns the data of the
    /// answer block; waits without a time limit for the answer to begin, and
    /// IOException "block not complete within 5 seconds" when its rest does
    /// not follow within 5 seconds.
    /// ErrorResponseException "remote error" for an error block, IOException
    /// "tranceive error. invalid response type" for any other answer type,
    /// IOException "named pipe not available" when no instance was free
    /// within about 5 seconds, and the pipe's errors.
    std::string transceive(std::string request);

private:
    Impl* mImpl;
};

} // namespace trevalk
