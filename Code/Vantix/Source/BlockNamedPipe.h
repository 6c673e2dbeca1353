// Typed blocks on the named pipe: a type byte, the data length (4 bytes,
// little-endian) and the data.
#pragma once

#include "NamedPipe.h"
#include <trevalk/Logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace trevalk
{

/// Writes and reads blocks over a NamedPipe of its own (built in the
/// constructor, closed by the destructor). No lock: one thread at a time.
class BlockNamedPipe
{
public:
    class Block;
    class TransmitMessageBlock;
    class TransceiveMessageBlock;
    class ResponseMessageBlock;
    class ResponseErrorBlock;

    /// The largest data length that receive takes; the system's messages are
    /// a few dozen bytes long.
    static constexpr std::uint32_t kMaxReceivedDataLength = 64 * 1024;
    /// How long the rest of a block may take once its type byte has come,
    /// and how long a server gives a client for its whole block.
    static constexpr int kBlockCompletionSeconds = 5;

    /// Builds the pipe on the name in the mode (NamedPipe::Mode); a failed
    /// open raises nothing.
    BlockNamedPipe(const std::string& pipeName, std::int32_t mode);
    virtual ~BlockNamedPipe();

    BlockNamedPipe(const BlockNamedPipe&) = delete;
    BlockNamedPipe& operator=(const BlockNamedPipe&) = delete;

    /// Server: NamedPipe::waitForClient.
    void waitForClient();
    /// Server: NamedPipe::disconnectClient.
    void disconnectClient();
    /// Writes the type byte, the 4 length bytes and, unless empty, the data:
    /// three writes (two without data), each waiting until the peer has read
    /// it. The whole block is held to the bound of one write
    /// (NamedPipe::kWriteCompletionSeconds, the same 5 seconds as a block's
    /// reading) from its first byte, and the stop condition is asked while
    /// it waits (NamedPipe::transmit: IOException "write to named pipe not
    /// complete within 5 seconds", CanceledException "write to named pipe
    /// not complete: transmit stopped"). The pipe's errors pass through; the
    /// peer may be left with part of the block.
    void transmit(Block block);
    /// The condition that ends a transmit's wait for its reader (see
    /// transmit); none at first. It is kept for the life of the object, so
    /// what it looks at must live as long.
    void stopTransmitWhen(std::function<bool()> stopped);
    /// Reads one block. Before its type byte the pipe's errors pass through
    /// (a TimeoutException when nothing came). Once the type byte has come,
    /// the length and the data are read to their end: the pipe's waits no
    /// longer end the call, so a slow writer cannot shift the framing;
    /// IOException "block not complete within 5 seconds" when the rest has
    /// not come by then (looked at after every read, so a writer that
    /// trickles is cut off too, within one pipe wait of the bound), and the
    /// pipe's IOException when the peer closes early. LengthException "data
    /// length too big. 65536" for a length above kMaxReceivedDataLength,
    /// before room is set aside; InvalidDataException "invlid type data" for
    /// an unknown type byte.
    Block receive();
    /// receive() for a block that must be whole within
    /// kBlockCompletionSeconds of start (a server gives its client that long
    /// from the connect): a wait for the type byte that ends before then is
    /// the pipe's TimeoutException, so that the caller may try again; after
    /// then it is IOException "block not complete within 5 seconds", and so
    /// is a rest that does not come by then. stopped is asked after each of
    /// the pipe's reads and waits for the rest of a begun block (at least
    /// every 250 ms, whatever the peer sends): once it says true,
    /// CanceledException "block not complete: receive stopped" (the rest of
    /// the block may still be in the pipe; only a caller that gives up the
    /// connection asks for this).
    Block receive(std::chrono::steady_clock::time_point start, const std::function<bool()>& stopped);
    /// transmit(request), then receive().
    Block tranceive(Block request);
    /// NamedPipe::isConnected: whether the pipe's handle is open.
    bool isConnected() const { return pipe.isConnected(); }

private:
    Logger logger;
    NamedPipe pipe;
    std::function<bool()> transmitStopped;

    /// Reads exactly size bytes of a begun block (see receive); stopped may
    /// be empty (never stopped).
    std::string receiveWhole(std::size_t size, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& stopped);
    /// Parses the type field of a block, then reads its length and data.
    Block receiveRest(std::string typeField, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& stopped);
    [[noreturn]] void throwIncomplete();
};

} // namespace trevalk

#include "BlockNamedPipeBlock.h"
