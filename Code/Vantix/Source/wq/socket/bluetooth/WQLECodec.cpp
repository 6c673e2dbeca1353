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

bool WQLECodec::encode(const std::vector<std::uint8_t>& message, std::vector<std::uint8_t>& output,
                       std::uint8_t chunkSize)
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
    if (message.size() > kMaxMessage || chunks > kMaxChunks)
    {
        printError("Message too long.");
        return false;
    }

    output.reserve(output.size() + message.size() + 257);
    output.push_back(0x00);
    output.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
    output.push_back(static_cast<std::uint8_t>((message.size() >> 8) & 0xFF));
    output.insert(output.end(), message.begin(), message.end());

    std::size_t position = chunkSize;
    unsigned counter = 1;
    while (position < output.size())
    {
        output.insert(output.begin() + static_cast<std::ptrdiff_t>(position), static_cast<std::uint8_t>(counter & 0xFF));
        position += chunkSize;
        ++counter;
    }
    return true;
}

bool WQLECodec::encodeFrames(const std::vector<std::uint8_t>& message, std::list<std::vector<std::uint8_t>>& frames,
                             std::uint8_t chunkSize)
{
    std::vector<std::uint8_t> stream;
    if (!encode(message, stream, chunkSize))
        return false;
    frames.clear();
    for (std::size_t start = 0; start < stream.size(); start += chunkSize)
    {
        const std::size_t end = std::min(stream.size(), start + chunkSize);
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                            stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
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
        dataStart = kHeaderSize;
    }
    mLastIndex = index;
    mBuffer.insert(mBuffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(dataStart), chunk.end());

    if (mBuffer.size() >= mExpectedLength)
    {
        output.assign(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mExpectedLength));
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
