// The chunk decoder against received chunks: no crash, and the same messages
// as the token's own assembler (Tools/token) on every stream where both take
// the same view of a refused chunk. Also the round trip: every message that
// the encoder cuts is reassembled unchanged, and at the token's chunk size the
// chunks are the token's own.
#include "FuzzSupport.h"

#include "TokenWire.h"
#include "wq/socket/bluetooth/WQLECodec.h"

#include <list>

using trevalk::Fuzz::Bytes;
using trevalk::Fuzz::finding;
using trevalk::Smartcard::Vantix::Bluetooth::Codec::WQLECodec;

namespace
{
void decodeStream(trevalk::Fuzz::Input& input)
{
    WQLECodec codec;
    trevalk::Simulator::ChunkAssembler assembler;
    while (!input.empty())
    {
        const Bytes chunk = input.record();
        Bytes message;
        const bool accepted = codec.decode(chunk, message);
        // An empty chunk, and a chunk 0 too short for its header, leave the
        // driver's message in progress but drop the token's: from there on the
        // two are not comparable.
        if (chunk.empty() || (chunk[0] == 0 && chunk.size() < 4))
        {
            if (accepted)
                finding("a chunk without data was accepted");
            codec.reset();
            assembler.reset();
            continue;
        }
        const auto expected = assembler.add(chunk);
        if (expected.has_value() != !message.empty() && !(expected && expected->empty()))
            finding("the decoder and the token's assembler disagree on a complete message");
        if (expected && *expected != message)
            finding("the decoder delivered other bytes than the token's assembler");
        if (expected && !accepted)
            finding("the decoder refused a chunk that completed a message");
    }
}

void roundTrip(trevalk::Fuzz::Input& input)
{
    const std::uint8_t chunkSize = input.byte();
    const Bytes message = input.rest();
    // The shortest stream, of an empty message, is a 3-byte chunk 0, which no
    // decoder takes; the token link never sends an empty message.
    if (message.empty())
        return;
    WQLECodec encoder;
    std::list<Bytes> frames;
    if (!encoder.encodeFrames(message, frames, chunkSize))
    {
        if (chunkSize >= 4 && message.size() <= WQLECodec::kMaxMessage &&
            message.size() + 3 <= 256u * (chunkSize - 1u) + 1u)
            finding("a message that fits was refused");
        return;
    }
    WQLECodec decoder;
    Bytes out;
    std::size_t index = 0;
    for (const Bytes& frame : frames)
    {
        if (frame.empty() || frame.size() > chunkSize || frame[0] != static_cast<std::uint8_t>(index++))
            finding("a chunk is numbered or sized wrongly");
        if (!decoder.decode(frame, out))
            finding("the decoder refused the encoder's chunk");
    }
    if (out != message)
        finding("the round trip changed the message");
    if (chunkSize == trevalk::Simulator::kChunkSize)
    {
        const std::vector<Bytes> tokens = trevalk::Simulator::cutIntoChunks(message);
        if (!std::equal(frames.begin(), frames.end(), tokens.begin(), tokens.end()))
            finding("the chunks differ from the token's");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    trevalk::Fuzz::quietStandardError();
    if (size == 0)
        return 0;
    trevalk::Fuzz::Input input(data + 1, size - 1);
    if (data[0] & 1)
        roundTrip(input);
    else
        decodeStream(input);
    return 0;
}
