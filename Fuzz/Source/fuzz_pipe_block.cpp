// The readers of blocks on the named pipe against a hostile peer: a client's
// bytes into a server's BlockNamedPipe::receive, and a server's answer into
// the client's NamedPipeClientServer::transceive. No crash, no read outside
// the bytes, no hang; a block that is taken has the type, length and data of
// the bytes read by hand (type byte, 4 length bytes little-endian, data),
// and an answer that is taken is the data of a well-formed answer block.
//
// Input: the first byte chooses (bit 0 clear: the server reads a block, set:
// the client reads an answer), the rest are the peer's bytes, written at once.
#include "FuzzSupport.h"

#include "BlockNamedPipe.h"
#include "BlockNamedPipeBlock.h"
#include "NamedPipe.h"
#include "NamedPipeClientServer.h"
#include "TempDirectory.h"

#include <trevalk/Exception.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using trevalk::BlockNamedPipe;
using trevalk::NamedPipe;
using trevalk::NamedPipeClientServer;
using trevalk::Fuzz::finding;
using Block = trevalk::BlockNamedPipe::Block;

namespace
{
const char* const kPipeName = "\\\\.\\pipe\\trevalk-fuzz";

/// The run's pipe folder (TREVALK_PIPE_DIR), removed when the run ends.
void privatePipeDirectory()
{
    static const trevalk::test::TempDirectory pipes("trevalk-fuzz-pipes");
    static const bool set = []
    {
        ::setenv("TREVALK_PIPE_DIR", pipes.path().c_str(), 1);
        trevalk::Fuzz::quietStandardError();
        return true;
    }();
    (void)set;
}

/// A block read by hand from the front of bytes; false unless the bytes hold
/// a whole one of a known type.
bool wholeBlock(const std::string& bytes, unsigned& type, std::string& data)
{
    if (bytes.size() < 5)
        return false;
    type = static_cast<unsigned char>(bytes[0]);
    if (type != 1 && type != 2 && type != 3 && type != 255)
        return false;
    std::uint64_t length = 0;
    for (int i = 4; i >= 1; --i)
        length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    if (length > BlockNamedPipe::kMaxReceivedDataLength || bytes.size() - 5 < length)
        return false;
    data = bytes.substr(5, static_cast<std::size_t>(length));
    return true;
}

/// Waits for the client that a thread of the target is starting.
template <class Server> void waitForClient(Server& server)
{
    for (;;)
    {
        try
        {
            server.waitForClient();
            return;
        }
        catch (const trevalk::TimeoutException&)
        {
        }
    }
}

/// Writes bytes with one write from a client of its own, then closes it; a
/// server that stops reading early ends the write with an error.
std::thread clientWriting(const std::string& bytes)
{
    return std::thread(
        [bytes]
        {
            try
            {
                NamedPipe client(kPipeName, NamedPipe::CLIENT_MODE);
                client.transmit(bytes);
            }
            catch (const trevalk::Exception&)
            {
            }
        });
}

void serverReads(const std::string& bytes)
{
    unsigned type = 0;
    std::string data;
    const bool whole = wholeBlock(bytes, type, data);
    bool taken = false;
    Block block;
    std::thread writer;
    {
        BlockNamedPipe server(kPipeName, NamedPipe::SERVER_MODE);
        writer = clientWriting(bytes);
        try
        {
            waitForClient(server);
            block = server.receive();
            taken = true;
        }
        catch (const trevalk::Exception&)
        {
        }
        server.disconnectClient();
    }
    writer.join();
    if (taken != whole)
        finding(taken ? "a block was taken from bytes that hold none" : "a whole block was refused");
    if (taken && (block.getType() != type || block.getData() != data || block.getDataLength() != data.size()))
        finding("a block differs from its bytes");
}

/// Reads the client's request block raw: the 5 header bytes and its data.
void readRequest(NamedPipe& server)
{
    std::string request;
    while (request.size() < 5 || request.size() < 5 + static_cast<unsigned char>(request[1]))
    {
        try
        {
            request += server.receive(256);
        }
        catch (const trevalk::TimeoutException&)
        {
        }
    }
}

void clientReads(const std::string& bytes)
{
    unsigned type = 0;
    std::string data;
    const bool whole = wholeBlock(bytes, type, data);
    std::string answer;
    bool taken = false;
    bool remoteError = false;
    {
        NamedPipe server(kPipeName, NamedPipe::SERVER_MODE);
        std::thread client(
            [&]
            {
                NamedPipeClientServer channel(kPipeName);
                try
                {
                    answer = channel.transceive("q");
                    taken = true;
                }
                catch (const NamedPipeClientServer::ErrorResponseException&)
                {
                    remoteError = true;
                }
                catch (const trevalk::Exception&)
                {
                }
            });
        try
        {
            waitForClient(server);
            readRequest(server);
            server.transmit(bytes);
        }
        catch (const trevalk::Exception&)
        {
            // The client stopped reading early and closed its end.
        }
        server.disconnectClient();
        client.join();
    }
    if (taken != (whole && type == Block::RESPONSE_MESSAGE))
        finding(taken ? "an answer was taken from bytes that hold none" : "a whole answer block was refused");
    if (taken && answer != data)
        finding("an answer differs from its block's data");
    if (remoteError && !(whole && type == Block::RESPONSE_ERROR))
        finding("a remote error without a whole error block");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    privatePipeDirectory();
    if (size < 2)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0)
        serverReads(bytes);
    else
        clientReads(bytes);
    return 0;
}
