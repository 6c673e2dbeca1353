/*
 * Checks how WQLECodec splits a message into numbered chunks and puts it back together. Chunk 0
 * holds index 0, the message length as two little-endian bytes, and then message bytes. Each later
 * chunk holds its index byte and then message bytes. encodeFrames returns the chunks as a list and
 * encode returns them end to end in one stream. decode takes one chunk per call and fills its
 * output only when the last chunk completes the message. The tests also cover the limit of 256
 * chunks, the minimum chunk size and what a wrong chunk does to a message being collected.
 */
#include "wq/socket/bluetooth/WQLECodec.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using trevalk::Smartcard::Vantix::Bluetooth::Codec::WQLECodec;

using Bytes = std::vector<std::uint8_t>;
using Frames = std::list<Bytes>;

namespace
{
// Message bytes 1, 2, 3, ... (mod 251) so that misplaced bytes show.
Bytes message(std::size_t size)
{
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i)
        m[i] = static_cast<std::uint8_t>(1 + i % 251);
    return m;
}

// Encodes with a chunk size of 140 unless told otherwise, and fails the calling test if the codec
// refuses the message.
Frames encode(const Bytes& m, std::uint8_t chunkSize = 140)
{
    WQLECodec codec;
    Frames frames;
    EXPECT_TRUE(codec.encodeFrames(m, frames, chunkSize));
    return frames;
}

std::vector<std::size_t> sizes(const Frames& frames)
{
    std::vector<std::size_t> s;
    for (const auto& f : frames)
        s.push_back(f.size());
    return s;
}
} // namespace

struct LayoutCase
{
    std::size_t length;
    std::vector<std::size_t> chunkSizes;
};

// At 140, 276 bytes fill chunks 0 and 1 exactly (137 + 139). A length of 300 leaves 24 bytes for
// chunk 2, which is 25 bytes with its index. An empty message still yields a 3-byte header.
TEST(WQLECodecTest, ChunkLayoutsAt140)
{
    // Chunk 0 carries 137 message bytes, each later chunk 139.
    const std::vector<LayoutCase> cases = {
        {0, {3}},          {137, {140}},         {138, {140, 2}},       {272, {140, 136}},
        {276, {140, 140}}, {277, {140, 140, 2}}, {300, {140, 140, 25}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(c.chunkSizes, sizes(encode(message(c.length))));
    }
}

// For 277 bytes the header is 00 15 01: index 0, then 0x0115 = 277 low byte first. Chunk 1 carries
// message bytes 137 to 275. Chunk 2 carries only byte 276.
TEST(WQLECodecTest, HeaderAndIndexBytes)
{
    const Bytes m = message(277);
    const Frames frames = encode(m);
    ASSERT_EQ(3u, frames.size());
    auto it = frames.begin();
    EXPECT_EQ((Bytes{0x00, 0x15, 0x01}), Bytes(it->begin(), it->begin() + 3));
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 137), Bytes(it->begin() + 3, it->end()));
    ++it;
    EXPECT_EQ(0x01, it->front());
    EXPECT_EQ(Bytes(m.begin() + 137, m.begin() + 276), Bytes(it->begin() + 1, it->end()));
    ++it;
    EXPECT_EQ((Bytes{0x02, m[276]}), *it);

    const Bytes first276 = encode(message(276)).front();
    EXPECT_EQ((Bytes{0x00, 0x14, 0x01}), Bytes(first276.begin(), first276.begin() + 3));
    EXPECT_EQ((Bytes{0x01, message(138).back()}), encode(message(138)).back());
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00}), encode({}).front());
}

// With 4-byte chunks, chunk 0 has room for one message byte after its 3-byte header, and each
// later chunk has room for three.
TEST(WQLECodecTest, StreamIsTheChunksOneAfterTheOther)
{
    // Chunks of 4: [00 05 00 01] [01 02 03 04] [02 05].
    WQLECodec codec;
    Bytes stream;
    ASSERT_TRUE(codec.encode(message(5), stream, 4));
    EXPECT_EQ((Bytes{0x00, 0x05, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x02, 0x05}), stream);
    EXPECT_EQ((Frames{{0x00, 0x05, 0x00, 0x01}, {0x01, 0x02, 0x03, 0x04}, {0x02, 0x05}}),
              encode(message(5), 4));
    // Chunk 0 full to its last byte, and nothing after it.
    stream.clear();
    ASSERT_TRUE(codec.encode(message(1), stream, 4));
    EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x01}), stream);
}

// 137 + 255 × 139 = 35582 bytes fill every chunk, so the last chunk is index 0xFF and 140 bytes
// long. The header 00 FE 8A is 0x8AFE = 35582.
TEST(WQLECodecTest, LargestMessageUsesAll256Indexes)
{
    const Frames frames = encode(message(35582));
    ASSERT_EQ(256u, frames.size());
    EXPECT_EQ(0xFF, frames.back().front());
    EXPECT_EQ(140u, frames.back().size());
    EXPECT_EQ((Bytes{0x00, 0xFE, 0x8A}), Bytes(frames.front().begin(), frames.front().begin() + 3));

    WQLECodec decoder;
    Bytes out;
    for (const auto& f : frames)
        ASSERT_TRUE(decoder.decode(f, out));
    EXPECT_EQ(message(35582), out);
}

// Each case needs more than 256 chunks. At 140 bytes a chunk, 35583 is one byte past the 35582
// limit, and at 4 bytes only 1 + 255 × 3 = 766 bytes fit. On refusal the pre-filled list keeps its
// single element and the stream stays empty. Chunk size 3 is refused on its own, since chunk 0
// would have no room for message bytes.
TEST(WQLECodecTest, RefusesMessagesThatCannotBeNumberedOrMeasured)
{
    struct Refusal
    {
        std::size_t length;
        std::uint8_t chunkSize;
    };
    // At 255 bytes a chunk, 256 chunks hold 65022 message bytes.
    const std::vector<Refusal> cases = {{35583, 140}, {65023, 255}, {70000, 255}, {1000, 4}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        WQLECodec codec;
        Frames frames = {{0x42}};
        Bytes stream;
        CaptureStderr();
        EXPECT_FALSE(codec.encodeFrames(message(c.length), frames, c.chunkSize));
        EXPECT_FALSE(codec.encode(message(c.length), stream, c.chunkSize));
        EXPECT_EQ("Message too long.\nMessage too long.\n", GetCapturedStderr());
        EXPECT_EQ(1u, frames.size());
        EXPECT_TRUE(stream.empty());
    }
    EXPECT_EQ(256u, encode(message(65022), 255).size());

    WQLECodec codec;
    Bytes stream;
    CaptureStderr();
    EXPECT_FALSE(codec.encode(message(10), stream, 3));
    EXPECT_EQ("Invalid chunk size.\n", GetCapturedStderr());
}

TEST(WQLECodecTest, RoundTripOverManyLengthsAndChunkSizes)
{
    for (std::uint8_t chunkSize : {std::uint8_t(4), std::uint8_t(20), std::uint8_t(140), std::uint8_t(255)})
    {
        for (std::size_t length = 1; length < 1200; length += (length < 300 ? 1 : 37))
        {
            const Bytes m = message(length);
            WQLECodec codec;
            Frames frames;
            if (!codec.encodeFrames(m, frames, chunkSize))
            {
                // This works out the number of chunks needed, ceil((length + 2) / (chunkSize −
                // 1)), from the 3-byte header plus one index byte per later chunk. At chunkSize 4,
                // a length of 766 needs 256 chunks and 767 needs 257.
                ASSERT_GT((length + 2 + chunkSize - 2) / (chunkSize - 1), 256u)
                    << length << "/" << int(chunkSize);
                continue;
            }
            // No chunk may be longer than the chunk size it was cut to.
            for (const auto& f : frames)
                ASSERT_LE(f.size(), chunkSize);
            Bytes out;
            std::size_t delivered = 0;
            for (const auto& f : frames)
            {
                ASSERT_TRUE(codec.decode(f, out)) << length << "/" << int(chunkSize);
                // Output must stay empty until the last chunk, so exactly one decode call delivers
                // the message.
                if (!out.empty())
                    ++delivered;
            }
            ASSERT_EQ(1u, delivered);
            ASSERT_EQ(m, out) << length << "/" << int(chunkSize);
        }
    }
}

// The output stays empty after chunks 0 and 1 and holds the whole message after chunk 2. After
// that the codec takes a fresh chunk 0 again.
TEST(WQLECodecTest, DecodesInStepsAndReturnsToIdle)
{
    const Frames frames = encode(message(277));
    WQLECodec codec;
    Bytes out;
    auto it = frames.begin();
    EXPECT_TRUE(codec.decode(*it++, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(codec.decode(*it++, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(codec.decode(*it++, out));
    EXPECT_EQ(message(277), out);

    // Idle again: the next message begins with its own chunk 0.
    Bytes second;
    EXPECT_TRUE(codec.decode(encode(message(5)).front(), second));
    EXPECT_EQ(message(5), second);
}

struct DecodeStep
{
    Bytes chunk;
    bool accepted;
    std::string error;
    Bytes delivered;
};

struct DecodeScript
{
    const char* what;
    std::vector<DecodeStep> steps;
};

// Each script runs a new codec through chunks in order. Empty or too short chunks, including chunk
// 0 with no message byte, are refused with "Invalid frame size." and leave a message in progress
// untouched. An unexpected index is refused with "Invalid index frame.", drops any message in
// progress, and needs a new chunk 0. If chunk 0 carries more bytes than its length field says,
// only the announced bytes are delivered and the codec goes back to idle.
TEST(WQLECodecTest, RefusalsAndResets)
{
    const Frames a = encode(message(277));
    const Frames b = encode(Bytes(200, 0xBB));
    const Bytes a0 = a.front(), a1 = *std::next(a.begin()), a2 = a.back();
    const Bytes b0 = b.front(), b1 = b.back();
    const std::string size = "Invalid frame size.\n";
    const std::string index = "Invalid index frame.\n";

    const std::vector<DecodeScript> scripts = {
        {"empty chunk changes nothing",
         {{a0, true, "", {}}, {{}, false, size, {}}, {a1, true, "", {}}, {a2, true, "", message(277)}}},
        {"short chunk 0 changes nothing",
         {{a0, true, "", {}},
          {{0x00, 0x05, 0x00}, false, size, {}},
          {a1, true, "", {}},
          {a2, true, "", message(277)}}},
        {"empty message is too short", {{{0x00, 0x00, 0x00}, false, size, {}}}},
        {"chunk 1 first, then chunk 0",
         {{a1, false, index, {}}, {b0, true, "", {}}, {b1, true, "", Bytes(200, 0xBB)}}},
        {"chunk 0 while collecting",
         {{a0, true, "", {}},
          {b0, false, index, {}},
          {b1, false, index, {}},
          {b0, true, "", {}},
          {b1, true, "", Bytes(200, 0xBB)}}},
        {"lost chunk drops the message",
         {{a0, true, "", {}}, {a2, false, index, {}}, {a1, false, index, {}}}},
        {"announced length shorter than carried",
         {{{0x00, 0x02, 0x00, 0x11, 0x22, 0x33}, true, "", {0x11, 0x22}}, {b0, true, "", {}}}},
        {"announced length 0 with a byte", {{{0x00, 0x00, 0x00, 0x11}, true, "", {}}, {b0, true, "", {}}}},
    };
    for (const auto& script : scripts)
    {
        SCOPED_TRACE(script.what);
        WQLECodec codec;
        for (std::size_t i = 0; i < script.steps.size(); ++i)
        {
            SCOPED_TRACE(i);
            const auto& step = script.steps[i];
            Bytes out;
            CaptureStderr();
            EXPECT_EQ(step.accepted, codec.decode(step.chunk, out));
            EXPECT_EQ(step.error, GetCapturedStderr());
            EXPECT_EQ(step.delivered, out);
        }
    }
}

// reset() forgets the collected chunk 0, so the last chunk is refused as an unexpected index until
// chunk 0 is sent again.
TEST(WQLECodecTest, ResetDropsMessageInProgress)
{
    const Frames frames = encode(message(200));
    WQLECodec codec;
    Bytes out;
    ASSERT_TRUE(codec.decode(frames.front(), out));
    codec.reset();
    CaptureStderr();
    EXPECT_FALSE(codec.decode(frames.back(), out));
    EXPECT_EQ("Invalid index frame.\n", GetCapturedStderr());
    ASSERT_TRUE(codec.decode(frames.front(), out));
    ASSERT_TRUE(codec.decode(frames.back(), out));
    EXPECT_EQ(message(200), out);
}
