/*
 * Checks the wire form of a token command frame as serialize builds it and parse reads it back: a
 * code byte, a 16-bit little-endian payload length, the payload, and a crc8 check byte over
 * everything before it. WQTokenCommandReply reads the same frame but takes the first payload byte
 * as the status and the rest as data. Errors are reported on stderr, which the tests capture and
 * compare exactly, and a failed parse leaves the object as it was. The last test checks that the
 * two exception types carry their message and status and derive from the expected bases.
 */
#include "wq/device/private/WQTokenCommand.h"
#include "wq/device/IWQToken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trevalk::Smartcard::Vantix;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Bytes = std::vector<std::uint8_t>;

struct FrameCase
{
    int code;
    Bytes payload;
    Bytes wire;
};

TEST(WQTokenCommandTest, SerializesKnownFrames)
{
    const std::vector<FrameCase> cases = {
        {0x30, {}, {0x30, 0x00, 0x00, 0xDE}},
        {0x50, {}, {0x50, 0x00, 0x00, 0x7B}},
        {0x55, {0x01}, {0x55, 0x01, 0x00, 0x01, 0xAC}},
        {0x10, {0x5E, 0x0B, 0xE1, 0x00}, {0x10, 0x04, 0x00, 0x5E, 0x0B, 0xE1, 0x00, 0x9A}},
        {0x15, {0x00, 0xA4, 0x04, 0x00}, {0x15, 0x04, 0x00, 0x00, 0xA4, 0x04, 0x00, 0xBD}},
        // Only the low 8 bits of the code go on the wire.
        {0x130, {}, {0x30, 0x00, 0x00, 0xDE}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.wire, WQTokenCommand(c.code, c.payload).serialize());
    }
}

TEST(WQTokenCommandTest, LengthFieldIsLittleEndian)
{
    // 0x0123 is 291 bytes. The low byte 23 comes first, then 01, and the frame is four bytes
    // longer than the payload.
    const Bytes payload(0x0123, 0xAA);
    const Bytes frame = WQTokenCommand(0x15, payload).serialize();
    ASSERT_EQ(payload.size() + 4, frame.size());
    EXPECT_EQ(0x23, frame[1]);
    EXPECT_EQ(0x01, frame[2]);
    WQTokenCommand parsed;
    ASSERT_TRUE(parsed.parse(frame));
    EXPECT_EQ(payload, parsed.getPayload());
}

TEST(WQTokenCommandTest, RefusesPayloadBeyondLengthField)
{
    // 65535 is the largest length the field holds, giving a 65539-byte frame; one byte more yields
    // an empty frame and a message on stderr.
    const Bytes largest(65535, 0x01);
    EXPECT_EQ(65539u, WQTokenCommand(0x15, largest).serialize().size());

    CaptureStderr();
    const Bytes frame = WQTokenCommand(0x15, Bytes(65536, 0x01)).serialize();
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ("Error! Payload too long.\n", err);
}

// A frame of more than 65535 bytes is checked over every byte; the check
// bytes were worked out independently over code, length and payload.
TEST(WQTokenCommandTest, LongestFramesAreCheckedOverTheirWholeLength)
{
    const std::vector<std::pair<std::size_t, std::uint8_t>> cases = {
        {65533, 0xFB}, {65534, 0x82}, {65535, 0xA3}};
    for (const auto& [length, check] : cases)
    {
        const Bytes frame = WQTokenCommand(0x15, Bytes(length, 0x01)).serialize();
        ASSERT_EQ(length + 4, frame.size());
        EXPECT_EQ(check, frame.back()) << length;

        WQTokenCommand parsed;
        EXPECT_TRUE(parsed.parse(frame)) << length;
        EXPECT_EQ(length, parsed.getPayload().size());

        Bytes broken = frame;
        // Flipping one bit of a payload byte must make parse fail on the check byte alone, since
        // the length still matches.
        broken[length] ^= 0x01;
        CaptureStderr();
        EXPECT_FALSE(WQTokenCommand().parse(broken)) << "a changed last payload byte: " << length;
        EXPECT_EQ("Error! Invalid CRC.\n", GetCapturedStderr());
    }
}

TEST(WQTokenCommandReplyTest, ParsesStatusAndDataIgnoringTrailingBytes)
{
    const Bytes reply = {0x30, 0x03, 0x00, 0x00, 0x12, 0x34, 0x01};
    Bytes padded = reply;
    // Bytes after the check byte are ignored, so a reply padded by the cipher parses the same.
    padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8});
    for (const Bytes& input : {reply, padded})
    {
        WQTokenCommandReply r;
        ASSERT_TRUE(r.parse(input));
        EXPECT_EQ(0x30, r.getCode());
        EXPECT_EQ(0, r.getStatus());
        EXPECT_TRUE(r.isOk());
        EXPECT_EQ((Bytes{0x12, 0x34}), r.getPayload());
    }
}

TEST(WQTokenCommandReplyTest, StatusOnlyAndNeverParsed)
{
    WQTokenCommandReply fresh;
    // A reply that was never parsed has status 0xFF, is not ok and has no data.
    EXPECT_EQ(0xFF, fresh.getStatus());
    EXPECT_FALSE(fresh.isOk());
    EXPECT_TRUE(fresh.getPayload().empty());

    WQTokenCommandReply statusOnly;
    // A one-byte payload is all status: 0A is not ok and leaves no data.
    ASSERT_TRUE(statusOnly.parse(WQTokenCommand(0x45, {0x0A}).serialize()));
    EXPECT_EQ(0x0A, statusOnly.getStatus());
    EXPECT_FALSE(statusOnly.isOk());
    EXPECT_TRUE(statusOnly.getPayload().empty());
}

struct BadFrame
{
    const char* what;
    Bytes input;
    std::string error;
};

TEST(WQTokenCommandTest, RefusesBadFramesAndStaysUnchanged)
{
    // Fewer than four bytes, a missing check byte, and a length of 65535 with only four bytes of
    // input all count as an incomplete buffer. Only a complete frame has its check byte tested.
    const std::vector<BadFrame> cases = {
        {"empty", {}, "Error! Input buffer is not full.\n"},
        {"two bytes", {0x30, 0x00}, "Error! Input buffer is not full.\n"},
        {"check byte missing", {0x30, 0x03, 0x00, 0x00, 0x12, 0x34}, "Error! Input buffer is not full.\n"},
        {"length past input", {0x30, 0xFF, 0xFF, 0x00}, "Error! Input buffer is not full.\n"},
        {"changed check byte", {0x30, 0x03, 0x00, 0x00, 0x12, 0x34, 0x02}, "Error! Invalid CRC.\n"},
        {"changed payload", {0x30, 0x03, 0x00, 0x00, 0x12, 0x35, 0x01}, "Error! Invalid CRC.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The preset code and payload show that a failed parse keeps them.
        WQTokenCommand command(0x77, {0x01, 0x02});
        CaptureStderr();
        EXPECT_FALSE(command.parse(c.input));
        EXPECT_EQ(c.error, GetCapturedStderr());
        EXPECT_EQ(0x77, command.getCode());
        EXPECT_EQ((Bytes{0x01, 0x02}), command.getPayload());
    }
}

TEST(WQTokenCommandReplyTest, FrameWithoutPayloadIsNoReply)
{
    const Bytes empty = {0x30, 0x00, 0x00, 0xDE};
    WQTokenCommand command;
    EXPECT_TRUE(command.parse(empty));
    EXPECT_EQ(0x30, command.getCode());

    WQTokenCommandReply reply;
    ASSERT_TRUE(
        reply.parse({0x20, 0x02, 0x00, 0x00, 0x12, crc8(Bytes{0x20, 0x02, 0x00, 0x00, 0x12}.data(), 5)}));
    CaptureStderr();
    // A reply needs a status byte, so a frame with no payload is refused without any message on
    // stderr, and the reply keeps the code and data of its previous parse.
    EXPECT_FALSE(reply.parse(empty));
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ(0x20, reply.getCode());
    EXPECT_EQ((Bytes{0x12}), reply.getPayload());
}

TEST(IWQTokenExceptionTest, CarriesStatusAndMessage)
{
    try
    {
        throw IWQToken::Exception("Invalid session key", 10);
    }
    catch (const VantixException& e)
    {
        EXPECT_STREQ("Invalid session key", e.what());
        // The exception is caught through its VantixException base and cast back to read the
        // status.
        EXPECT_EQ(10, dynamic_cast<const IWQToken::Exception&>(e).getStatusCode());
    }
    EXPECT_THROW(throw WQCommunicationException("inavlid package"), trevalk::Exception);
}
