// The driver-tray messages: their bytes, worked out by hand, and the parsers.
#include "TrayApplicationMessage.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

#include <cstring>

namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;
using PipeTest::bytes;
using PipeTest::messageOf;

// serialize writes the type byte followed by the raw text, and serializedSize counts both: 1 + 2 =
// 3 for "AB".
TEST(TrayApplicationMessageTest, MessagesAreTheTypeByteAndTheText)
{
    const Message::QuerySessionKey query("AB");
    EXPECT_EQ(bytes({0x01, 0x41, 0x42}), query.serialize());
    EXPECT_EQ(3u, query.serializedSize());
    EXPECT_EQ(1, query.getType());
    EXPECT_EQ(bytes({0x01, 0x74, 0x76, 0x56, 0x61, 0x6E, 0x74, 0x69, 0x78}),
              Message::QuerySessionKey("tvVantix").serialize());

    // An empty key serializes to the type byte alone and parses back to an empty key.
    const Message::QuerySessionKeyResponse empty("");
    EXPECT_EQ(bytes({0x82}), empty.serialize());
    EXPECT_EQ("", Message::QuerySessionKeyResponse::parse(bytes({0x82})).getSessionKey());

    const std::string key = "0123456789ABCDEF0123456789abcdef";
    EXPECT_EQ(key, Message::QuerySessionKeyResponse::parse(bytes({0x82}) + key).getSessionKey());
    // A key short enough to sit inside the string and a long one: type 0x82, then the key's bytes.
    EXPECT_EQ(bytes({0x82, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}),
              Message::QuerySessionKeyResponse(std::string("123456")).serialize());
    // A 32-character key is still written as the type byte followed by the key.
    EXPECT_EQ(bytes({0x82}) + key, Message::QuerySessionKeyResponse(std::string(key)).serialize());

    // Bytes of any value, zero included, come back unchanged.
    const std::string binary = bytes({0x00, 0xFF, 0x0A, 0x00, 0x82});
    // Zero bytes, and a last byte equal to the response type, come through both parsers unchanged.
    EXPECT_EQ(binary,
              Message::QuerySessionKey::parse(Message::QuerySessionKey(binary).serialize()).getTokenName());
    EXPECT_EQ(binary,
              Message::QuerySessionKeyResponse::parse(Message::QuerySessionKeyResponse(binary).serialize())
                  .getSessionKey());
}

TEST(TrayApplicationMessageTest, TypeBytesAndMessagesOfTheWrongTypeAreRefused)
{
    // Each accepted type value is returned as the same int.
    for (int type : {1, 130, 255})
        EXPECT_EQ(type, Message::parseMessageType(static_cast<trevalk::Byte>(type)));
    // Values next to the accepted ones are refused with InvalidDataException.
    for (int type : {0, 2, 3, 129, 131, 254})
        EXPECT_EQ("invlid type data",
                  messageOf<trevalk::InvalidDataException>(
                      [&] { Message::parseMessageType(static_cast<trevalk::Byte>(type)); }))
            << type;

    struct Case
    {
        bool response;
        std::string message;
        const char* refusal;
    };
    // A valid type byte that belongs to the other message is refused with "invalid message type".
    // An unknown type byte or empty input fails in the type check first.
    const Case cases[] = {
        {false, bytes({0x82, 0x41}), "invalid message type"},
        {false, bytes({0xFF, 0x41}), "invalid message type"},
        {false, bytes({0x02, 0x41}), "invlid type data"},
        {false, "", "invlid type data"},
        {true, bytes({0x01, 0x41}), "invalid message type"},
        {true, bytes({0xFF}), "invalid message type"},
        {true, "", "invlid type data"},
    };
    for (const Case& c : cases)
    {
        // Labels each case by its first byte as a number, or as "empty".
        SCOPED_TRACE(c.message.empty() ? std::string("empty")
                                       : std::to_string(static_cast<unsigned char>(c.message[0])));
        const std::string refusal = messageOf<trevalk::InvalidDataException>(
            [&]
            {
                if (c.response)
                    Message::QuerySessionKeyResponse::parse(c.message);
                else
                    Message::QuerySessionKey::parse(c.message);
            });
        EXPECT_EQ(c.refusal, refusal);
    }
}

TEST(TrayApplicationMessageTest, ABufferThatIsTooShortIsLeftUntouched)
{
    const Message::QuerySessionKey query("AB");
    // The 0xEE fill shows which bytes serializeTo wrote.
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A size of 2 is one short of the 3 needed, and the call throws before writing anything.
    EXPECT_EQ("buffer too small", messageOf<trevalk::LengthException>([&] { query.serializeTo(buffer, 2); }));
    EXPECT_EQ(0xEE, buffer[0]);
    EXPECT_EQ(0xEE, buffer[1]);
    // Exactly enough room succeeds and returns the count written.
    EXPECT_EQ(3u, query.serializeTo(buffer, 3));
    EXPECT_EQ(0, std::memcmp(buffer,
                             "\x01"
                             "AB",
                             3));
    // The response writes 3 bytes into a 4-byte buffer, leaving the last byte 0xEE.
    EXPECT_EQ(3u, Message::QuerySessionKeyResponse("xy").serializeTo(buffer, 4));
    EXPECT_EQ(0, std::memcmp(buffer, "\x82xy\xEE", 4));
}

TEST(TrayApplicationMessageTest, LogLinesShowTheSizeNotTheKey)
{
    trevalk::test::LogCapture capture(8);
    const Message::QuerySessionKeyResponse response("TYPEDSESSIONKEY");
    // 1 type byte plus 15 key characters gives 16.
    EXPECT_EQ(16u, response.serializedSize());
    response.serialize();
    Message::QuerySessionKeyResponse::parse(bytes({0x82}) + "TYPEDSESSIONKEY");
    // The logged expression shows how the size was computed, never the key.
    EXPECT_TRUE(capture.contains("returns (std::size_t)sizeof( Byte ) + this->sessionKey.size() = 16"));
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find("TYPEDSESSIONKEY")) << record;
}
