// The token's side of the wire format, written apart from the driver's code so
// that each checks the other: chunks of at most 140 bytes with an index byte
// (chunk 0 also carries the 16-bit little-endian message length), and frames of
// a code byte, a 16-bit little-endian length, the payload and a CRC-8/MAXIM.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace trevalk
{
namespace Simulator
{

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunkSize = 140;

std::uint8_t frameCrc(const std::uint8_t* data, std::size_t size);

struct Frame
{
    std::uint8_t code = 0;
    Bytes payload;
};

/// code, length, payload, CRC.
Bytes buildFrame(std::uint8_t code, const Bytes& payload);
/// The frame at the start of bytes (bytes after its CRC are ignored); nothing
/// when it is short or its CRC is wrong.
std::optional<Frame> parseFrame(const Bytes& bytes);

/// Cuts a message into chunks.
std::vector<Bytes> cutIntoChunks(const Bytes& message);

/// Collects chunks into messages. A chunk out of order drops the message in
/// progress.
class ChunkAssembler
{
public:
    /// Takes one chunk; returns the message it completes.
    std::optional<Bytes> add(const Bytes& chunk);
    void reset();

private:
    int mNextIndex = 0;
    std::size_t mExpected = 0;
    Bytes mBuffer;
};

} // namespace Simulator
} // namespace trevalk
