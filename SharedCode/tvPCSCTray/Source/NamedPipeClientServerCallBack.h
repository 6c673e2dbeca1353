// The tray program's answer to the reader driver's pipe requests: a
// session-key query opens the session-key dialog and the typed text goes back
// to the driver. Runs on the pipe server's listening thread.
#pragma once

#include "NamedPipeClientServer.h"

#include <string>

class NamedPipeClientServerCallBack : public trevalk::NamedPipeClientServer::ServerMessageCallback
{
public:
    ~NamedPipeClientServerCallBack() override;

    /// One-way messages are ignored.
    void transmit(std::string message) override;

    /// Answers one request on the pipe, under an exclusive session of the pipe
    /// object held until the answer is written: a session-key query (type 1)
    /// with a response block carrying a message of type 130 with the typed
    /// key, or no key when the user cancels; a response type (130, 255) sent
    /// as a request with the error block "invalid request". Any other type
    /// byte, or an empty request, throws trevalk::InvalidDataException
    /// "invlid type data" and nothing is written; write failures pass through.
    /// The typed key is wiped from every buffer of this call once the answer
    /// is written (or the write failed).
    void transceive(Poco::SharedPtr<trevalk::NamedPipeClientServer::PipeObject> pipe,
                    std::string request) override;
};
