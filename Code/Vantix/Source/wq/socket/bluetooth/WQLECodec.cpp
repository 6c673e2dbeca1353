#include "wq/socket/bluetooth/WQLECodec.h"

#include <algorithm>
#include <iostream>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{
namespace Codec
{

namespace
{
void printError(const char* text)
{
    std::cerr << text << std::endl;
}

constexpr std::size_t kHeaderSize = 3;
constexpr std::uint8_t kMinChunkSize = 4;
} // namespace

WQLECodec::WQLECodec() : mLastIndex(-1), mExpectedLength(0) {}

WQLECodec::~WQLECodec() {}

namespace
{
/// Whether message can go out in chunks of chunkSize (see encode).
bool fitsInChunks(const std::vector<std::uint8_t>& message, std::uint8_t chunkSize)
{
    if (chunkSize < kMinChunkSize)
    {
        printError("Invalid chunk size.");
        return false;
    }
    // The length field holds 16 bits and the index byte numbers 256 chunks: a
    // longer message would go out with a wrapped length or index and never
    // reassemble on the other side.
    const std::size_t streamLength = message.size() + kHeaderSize;
    // Chunk 0 takes C stream bytes, every later chunk C - 1.
    const std::size_t chunks = (streamLength - 1 + (chunkSize - 2)) / (chunkSize - 1);
    if (message.size() > WQLECodec::kMaxMessage || chunks > WQLECodec::kMaxChunks)
    {
        printError("Message too long.");
        return false;
    }
    return true;
}

/// Hands each chunk of message to sink, in order, as its head (the index
/// byte, for chunk 0 also the length) and its part of the message.
template <class Sink>
void forEachChunk(const std::vector<std::uint8_t>& message, std::uint8_t chunkSize, Sink sink)
{
    const std::uint8_t first[kHeaderSize] = {0x00, static_cast<std::uint8_t>(message.size() & 0xFF),
                                             static_cast<std::uint8_t>((message.size() >> 8) & 0xFF)};
    std::size_t taken = std::min<std::size_t>(message.size(), chunkSize - kHeaderSize);
    sink(first, kHeaderSize, message.data(), taken);
    for (unsigned index = 1; taken < message.size(); ++index)
    {
        const std::uint8_t head = static_cast<std::uint8_t>(index & 0xFF);
        const std::size_t part = std::min<std::size_t>(message.size() - taken, chunkSize - 1u);
        sink(&head, 1, message.data() + taken, part);
        taken += part;
    }
}
} // namespace

bool WQLECodec::encode(const std::vector<std::uint8_t>& message, std::vector<std::uint8_t>& output,
                       std::uint8_t chunkSize)
{
    if (!fitsInChunks(message, chunkSize))
        return false;
    output.reserve(output.size() + message.size() + kHeaderSize + message.size() / (chunkSize - 1u) + 1);
    forEachChunk(
        message, chunkSize,
        [&output](const std::uint8_t* head, std::size_t headSize, const std::uint8_t* part, std::size_t size)
        {
            output.insert(output.end(), head, head + headSize);
            output.insert(output.end(), part, part + size);
        });
    return true;
}

bool WQLECodec::encodeFrames(const std::vector<std::uint8_t>& message,
                             std::list<std::vector<std::uint8_t>>& frames, std::uint8_t chunkSize)
{
    if (!fitsInChunks(message, chunkSize))
        return false;
    frames.clear();
    forEachChunk(
        message, chunkSize,
        [&frames](const std::uint8_t* head, std::size_t headSize, const std::uint8_t* part, std::size_t size)
        {
            frames.emplace_back();
            std::vector<std::uint8_t>& frame = frames.back();
            frame.reserve(headSize + size);
            frame.insert(frame.end(), head, head + headSize);
            frame.insert(frame.end(), part, part + size);
        });
    return true;
}

bool WQLECodec::decode(const std::vector<std::uint8_t>& chunk, std::vector<std::uint8_t>& output)
{
    if (chunk.empty())
    {
        printError("Invalid frame size.");
        return false;
    }
    const int index = chunk[0];
    if (index == 0 && chunk.size() <= kHeaderSize)
    {
        printError("Invalid frame size.");
        return false;
    }
    if (index != mLastIndex + 1)
    {
        printError("Invalid index frame.");
        reset();
        return false;
    }

    std::size_t dataStart = 1;
    if (index == 0)
    {
        reset();
        mExpectedLength = chunk[1] + 256u * chunk[2];
        mBuffer.reserve(mExpectedLength);
        dataStart = kHeaderSize;
    }
    mLastIndex = index;
    mBuffer.insert(mBuffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(dataStart), chunk.end());

    if (mBuffer.size() >= mExpectedLength)
    {
        // The bytes past the announced length (padding of the last chunk) are dropped.
        mBuffer.resize(mExpectedLength);
        output.swap(mBuffer);
        reset();
    }
    return true;
}

void WQLECodec::reset()
{
    mLastIndex = -1;
    mExpectedLength = 0;
    mBuffer.clear();
}

} // namespace Codec
} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
