/*
 * Builds and checks the two byte layouts of the token's wire format: frames and chunks. buildFrame
 * writes a code byte, a little-endian 16-bit payload length, the payload and a CRC over all bytes
 * before it, and parseFrame takes the same layout apart. cutIntoChunks splits a message into
 * pieces of at most kChunkSize bytes, each led by an index byte, with the message length after
 * index 0. ChunkAssembler joins such pieces again and keeps the next expected index, the announced
 * length and the bytes so far between calls; the chunks must come in index order from 0.
 */
#include "TokenWire.h"

namespace trevalk
{
namespace Simulator
{

std::uint8_t frameCrc(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        // Bitwise reflected CRC: low bit first, polynomial 0x8C, start value 0, so an empty input
        // gives 0.
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                            : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

Bytes buildFrame(std::uint8_t code, const Bytes& payload)
{
    Bytes frame = {code, static_cast<std::uint8_t>(payload.size() & 0xFF),
                   static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(frameCrc(frame.data(), frame.size()));
    return frame;
}

std::optional<Frame> parseFrame(const Bytes& bytes)
{
    if (bytes.size() < 4)
        return std::nullopt;
    const std::size_t n = bytes[1] | (bytes[2] << 8);
    // The CRC sits right after the payload and covers the code, both length bytes and the payload,
    // which are the first n + 3 bytes.
    if (bytes.size() < n + 4 || frameCrc(bytes.data(), n + 3) != bytes[n + 3])
        return std::nullopt;
    return Frame{bytes[0], Bytes(bytes.begin() + 3, bytes.begin() + 3 + static_cast<std::ptrdiff_t>(n))};
}

std::vector<Bytes> cutIntoChunks(const Bytes& message)
{
    std::vector<Bytes> chunks;
    // For a 300-byte message the length bytes are 0x2C, 0x01, and the chunks carry 137, 139 and 24
    // message bytes, after headers of 3, 1 and 1 bytes.
    Bytes current = {0x00, static_cast<std::uint8_t>(message.size() & 0xFF),
                     static_cast<std::uint8_t>((message.size() >> 8) & 0xFF)};
    std::uint8_t index = 0;
    for (std::uint8_t b : message)
    {
        if (current.size() == kChunkSize)
        {
            chunks.push_back(current);
            current = {++index};
        }
        current.push_back(b);
    }
    chunks.push_back(current);
    return chunks;
}

std::optional<Bytes> ChunkAssembler::add(const Bytes& chunk)
{
    // A wrong index also drops the chunk itself, so a new index-0 chunk that arrives mid-message
    // is lost as well. An index-0 chunk must hold its 3 header bytes and at least one data byte.
    if (chunk.empty() || (chunk[0] == 0 && chunk.size() < 4) || chunk[0] != mNextIndex)
    {
        reset();
        return std::nullopt;
    }
    std::size_t start = 1;
    if (chunk[0] == 0)
    {
        mExpected = chunk[1] | (chunk[2] << 8);
        start = 3;
    }
    mBuffer.insert(mBuffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(start), chunk.end());
    ++mNextIndex;
    if (mBuffer.size() < mExpected)
        return std::nullopt;
    // Bytes past the announced length in the last chunk are dropped.
    Bytes message(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mExpected));
    reset();
    return message;
}

void ChunkAssembler::reset()
{
    mNextIndex = 0;
    mExpected = 0;
    mBuffer.clear();
}

} // namespace Simulator
} // namespace trevalk
