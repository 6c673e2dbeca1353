#include "BlockNamedPipe.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

namespace trevalk
{

namespace
{
// A block's value on a result line: its type and size, never its data,
// which may carry a session key.
std::string blockText(const BlockNamedPipe::Block& block)
{
    return "type " + std::to_string(block.getType()) + ", data " + notShownText(block.getDataLength());
}
} // namespace

BlockNamedPipe::BlockNamedPipe(const std::string& pipeName, std::int32_t mode)
    : logger("trevalk.BlockNamedPipe"), pipe(pipeName, mode)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::BlockNamedPipe");
}

BlockNamedPipe::~BlockNamedPipe()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::~BlockNamedPipe");
}

void BlockNamedPipe::waitForClient()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::waitForClient");
    pipe.waitForClient();
}

void BlockNamedPipe::disconnectClient()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::disconnectClient");
    pipe.disconnectClient();
}

void BlockNamedPipe::transmit(Block block)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::transmit");
    const std::uint32_t length = block.getDataLength();
    TREVALK_LOG(logger, 8,
                "block type " + std::to_string(block.getType()) + ", " + std::to_string(length) +
                    " data bytes");
    // A peer that reads each field just before its write's bound would
    // otherwise hold the block three times as long.
    const auto start = std::chrono::steady_clock::now();
    pipe.transmit(std::string(1, static_cast<char>(block.getType())), start, transmitStopped);
    std::string lengthBytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        lengthBytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    pipe.transmit(lengthBytes, start, transmitStopped);
    if (length == 0)
    {
        TREVALK_LOG_RETURN_VOID(logger);
        return;
    }
    std::string data = block.getData();
    const WipeGuard wipeData(data);
    pipe.transmit(data, start, transmitStopped);
    TREVALK_LOG_RETURN_VOID(logger);
}

void BlockNamedPipe::stopTransmitWhen(std::function<bool()> stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::stopTransmitWhen");
    transmitStopped = std::move(stopped);
}

std::string BlockNamedPipe::receiveWhole(std::size_t size, std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::receiveWhole");
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
    {
        std::string part;
        const WipeGuard wipePart(part);
        bool waitedInVain = false;
        try
        {
            part = pipe.receive(size - bytes.size());
        }
        catch (const TimeoutException&)
        {
            // A time-out here would leave the rest of the block in the pipe,
            // and the next receive would take a data byte for a type byte:
            // the block's bound decides.
            waitedInVain = true;
        }
        if (!waitedInVain && part.empty())
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", "block ended early");
        bytes += part;
        if (bytes.size() == size)
            break;
        // After every read, not only after one that timed out: a writer that
        // trickles its block a byte at a time never lets a wait time out, and
        // would hold the pipe (and a server's stop) for as long as it likes.
        if (std::chrono::steady_clock::now() >= deadline)
            throwIncomplete();
        // A server that is being stopped would otherwise wait out the whole
        // bound for a client that stalled or trickles after its type byte.
        if (stopped && stopped())
            TREVALK_THROW(logger, 7, CanceledException, "trevalk::CanceledException",
                          "block not complete: receive stopped");
    }
    TREVALK_LOG(logger, 8, returnLine("std::string", "bytes", notShownText(bytes.size())));
    return bytes;
}

void BlockNamedPipe::throwIncomplete()
{
    TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                  "block not complete within " + std::to_string(kBlockCompletionSeconds) + " seconds");
}

BlockNamedPipe::Block BlockNamedPipe::receive()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::receive");
    std::string typeField = pipe.receive(Block::getTypeByteSize());
    const Block block =
        receiveRest(std::move(typeField),
                    std::chrono::steady_clock::now() + std::chrono::seconds(kBlockCompletionSeconds),
                    std::function<bool()>());
    TREVALK_LOG(logger, 8, returnLine("trevalk::BlockNamedPipe::Block", "block", blockText(block)));
    return block;
}

BlockNamedPipe::Block BlockNamedPipe::receive(std::chrono::steady_clock::time_point start,
                                              const std::function<bool()>& stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::receive");
    const auto deadline = start + std::chrono::seconds(kBlockCompletionSeconds);
    std::string typeField;
    try
    {
        typeField = pipe.receive(Block::getTypeByteSize());
    }
    catch (const TimeoutException&)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            throwIncomplete();
        throw;
    }
    const Block block = receiveRest(std::move(typeField), deadline, stopped);
    TREVALK_LOG(logger, 8, returnLine("trevalk::BlockNamedPipe::Block", "block", blockText(block)));
    return block;
}

BlockNamedPipe::Block BlockNamedPipe::receiveRest(std::string typeField,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::function<bool()>& stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::receiveRest");
    const Block::Type type = Block::parseBlockType(std::move(typeField));
    const std::uint32_t length =
        Block::parseDataLengthType(receiveWhole(Block::getgetDataLengthByteSize(), deadline, stopped));
    if (length > kMaxReceivedDataLength)
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException",
                      "data length too big. " + std::to_string(kMaxReceivedDataLength));
    TREVALK_LOG(logger, 8,
                "block type " + std::to_string(type) + ", " + std::to_string(length) + " data bytes");
    std::string data = length == 0 ? std::string() : receiveWhole(length, deadline, stopped);
    const Block block = [&]() -> Block
    {
        switch (type)
        {
        case Block::TRANSMIT_MESSAGE:
            return TransmitMessageBlock(std::move(data));
        case Block::TRANSCEIVE_MESSAGE:
            return TransceiveMessageBlock(std::move(data));
        case Block::RESPONSE_MESSAGE:
            return ResponseMessageBlock(std::move(data));
        case Block::RESPONSE_ERROR:
            break;
        }
        return ResponseErrorBlock(std::move(data));
    }();
    TREVALK_LOG(logger, 8, returnLine("trevalk::BlockNamedPipe::Block", "block", blockText(block)));
    return block;
}

BlockNamedPipe::Block BlockNamedPipe::tranceive(Block request)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::tranceive");
    transmit(request);
    const Block answer = receive();
    TREVALK_LOG(logger, 8, returnLine("trevalk::BlockNamedPipe::Block", "answer", blockText(answer)));
    return answer;
}

} // namespace trevalk
