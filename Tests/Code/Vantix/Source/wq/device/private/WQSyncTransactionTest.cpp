// One exchange over a scripted socket: what is sent, the time-out each command
// waits, the failures of the link, and the secure session's digest kept out of
// the log.
#include "LogCapture.h"

#include "wq/device/IWQToken.h"
#include "wq/device/private/WQSyncTransaction.h"
#include "wq/device/private/WQTokenImpl.h"
#include "wq/socket/IWQSocket.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace trevalk::Smartcard::Vantix;
using trevalk::test::LogCapture;

namespace
{
using Bytes = std::vector<std::uint8_t>;

/// Records what is sent and the time-outs asked for; answers as scripted.
class ScriptedSocket : public IWQSocket
{
public:
    // Opening, checking and closing always succeed, so only send and receive shape the outcome of
    // an exchange.
    bool open() override { return true; }
    bool isOpen() override { return true; }
    bool close() override { return true; }
    // Every frame handed over is kept, even when sendSucceeds is false, so a test sees what the
    // transaction tried to send.
    bool send(const Bytes& message) override
    {
        sent.push_back(message);
        return sendSucceeds;
    }
    // The time-out is recorded before the answer, so the number of entries tells whether the
    // transaction waited at all after its send; with no reply scripted it reports nothing
    // received.
    bool receive(Bytes& message, std::uint32_t timeoutMs) override
    {
        timeouts.push_back(timeoutMs);
        if (!reply)
            return false;
        // Every receive returns the same scripted reply.
        message = *reply;
        return true;
    }

    bool sendSucceeds = true;
    std::optional<Bytes> reply;
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> timeouts;
};

// A digest that stands for the link key's (16 bytes A0 ... AF).
Bytes digest()
{
    // The digest runs from A0 to AF so the masking test can look for its first pair "A0 A1" and
    // its last pair "AE AF" in the log.
    Bytes d;
    for (std::uint8_t b = 0xA0; b <= 0xAF; ++b)
        d.push_back(b);
    return d;
}
} // namespace

TEST(WQSyncTransactionTest, ReturnsTheReplyDataAfterTheStatus)
{
    ScriptedSocket socket;
    // Reply 30 03 00 | 00 12 34 | CRC 01, followed by fill bytes of the cipher.
    socket.reply = Bytes{0x30, 0x03, 0x00, 0x00, 0x12, 0x34, 0x01, 0xEE, 0xEE, 0xEE};
    WQSyncTransaction transaction(socket);
    WQTokenCommandReply reply;
    // The 5000 is passed to the socket's receive unchanged, as the timeouts check shows.
    transaction.execute(WQTokenCommand(0x30), reply, 5000);
    // The frame sent is code 30, a little-endian length of zero and the check byte DE. The reply's
    // status 00 is stripped, so the payload holds only 12 34, and the EE fill after the check byte
    // is ignored.
    EXPECT_EQ((std::vector<Bytes>{{0x30, 0x00, 0x00, 0xDE}}), socket.sent);
    EXPECT_EQ(std::vector<std::uint32_t>{5000}, socket.timeouts);
    EXPECT_EQ((Bytes{0x12, 0x34}), reply.getPayload());
}

TEST(WQSyncTransactionTest, LinkFailuresAreCommunicationExceptions)
{
    struct Case
    {
        const char* name;
        bool sendSucceeds;
        std::optional<Bytes> reply;
        std::string message;
    };
    // Each row names the socket's behaviour and the message the WQCommunicationException must
    // carry. A frame with no payload parses as a frame but lacks the status byte a reply needs. E4
    // differs from E3, which the other rows use as the check byte of 30 01 00 00.
    const std::vector<Case> cases = {
        {"send fails", false, Bytes{0x30, 0x01, 0x00, 0x00, 0xE3}, "can't send data"},
        {"nothing received", true, std::nullopt, "no response from token"},
        {"frame without status byte", true, Bytes{0x30, 0x00, 0x00, 0xDE}, "inavlid package"},
        {"wrong check byte", true, Bytes{0x30, 0x01, 0x00, 0x00, 0xE4}, "inavlid package"},
        {"check byte missing", true, Bytes{0x30, 0x01, 0x00, 0x00}, "inavlid package"},
        {"too short", true, Bytes{0x30, 0x01}, "inavlid package"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, so the log check sees only this row's exception record.
        LogCapture capture;
        ScriptedSocket socket;
        socket.sendSucceeds = c.sendSucceeds;
        socket.reply = c.reply;
        WQSyncTransaction transaction(socket);
        WQTokenCommandReply reply;
        try
        {
            transaction.execute(WQTokenCommand(0x30), reply, 5000);
            ADD_FAILURE() << "no exception";
        }
        catch (const WQCommunicationException& e)
        {
            EXPECT_EQ(c.message, e.what());
        }
        // Every failure must also reach the log, as the exception's name followed by its message.
        EXPECT_TRUE(capture.contains("WQCommunicationException: " + c.message));
        // A failed send must throw before any receive, while every other row waits exactly once.
        EXPECT_EQ(c.sendSucceeds ? 1u : 0u, socket.timeouts.size()) << "no wait after a failed send";
    }
}

TEST(WQSyncTransactionTest, APayloadTooLongForAFrameIsNotSent)
{
    ScriptedSocket socket;
    WQSyncTransaction transaction(socket);
    WQTokenCommandReply reply;
    // A 65536-byte payload is one byte more than the 16-bit length field can hold. serialize then
    // yields no frame, and the exception must come before anything reaches the socket.
    EXPECT_THROW(transaction.execute(WQTokenCommand(0x15, Bytes(65536, 0x00)), reply, INFINITE),
                 WQCommunicationException);
    EXPECT_TRUE(socket.sent.empty());
}

TEST(WQSyncTransactionTest, AStatusIsATokenExceptionWithItsText)
{
    ScriptedSocket socket;
    // Status 0A, that is 10, comes back as an IWQToken::Exception that carries the status's own
    // text, not as a communication failure.
    socket.reply = Bytes{0x65, 0x01, 0x00, 0x0A, 0xC4};
    WQSyncTransaction transaction(socket);
    WQTokenCommandReply reply;
    try
    {
        transaction.execute(WQTokenCommand(0x65), reply, 5000);
        ADD_FAILURE() << "no exception";
    }
    catch (const IWQToken::Exception& e)
    {
        EXPECT_STREQ("Invalid session key", e.what());
        EXPECT_EQ(10, e.getStatusCode());
    }
}

TEST(WQSyncTransactionTest, TheSecureSessionRequestIsDumpedWithTheDigestMasked)
{
    LogCapture capture;
    ScriptedSocket socket;
    socket.reply = Bytes{0x65, 0x01, 0x00, 0x00, 0xBA};
    WQSyncTransaction transaction(socket);
    WQTokenCommandReply reply;
    // secureSessionPayload puts two bytes first, then the 16 digest bytes, then the rest with the
    // name. After the three-byte frame header, the digest therefore sits at offsets 5 to 20 of the
    // sent frame.
    transaction.execute(WQTokenCommand(0x65, WQTokenImpl::secureSessionPayload(digest(), "HOST01")), reply,
                        5000);

    ASSERT_EQ(1u, socket.sent.size());
    const Bytes& sent = socket.sent[0];
    EXPECT_EQ(digest(), Bytes(sent.begin() + 5, sent.begin() + 21)) << "the token gets the digest";
    // Exactly one request record is expected, so the frame is dumped once.
    EXPECT_EQ(1u, capture.count("request: "));
    // In the dump each of the 16 digest bytes shows as 2A, the code of an asterisk. The frame
    // header, the two leading payload bytes and the tail stay as sent, and an extra space follows
    // the eighth byte of the row.
    EXPECT_TRUE(capture.contains("0000  65 1D 00 11 00 2A 2A 2A  2A 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A "
                                 "02 01 01 07 02 48 4F 53 54 30 31 "));
    // No record of any kind may hold the digest's first or last byte pair, and that covers reply
    // and error records as well.
    for (const std::string& record : capture.records())
    {
        EXPECT_EQ(std::string::npos, record.find("A0 A1")) << record;
        EXPECT_EQ(std::string::npos, record.find("AE AF")) << record;
    }
}

TEST(WQSyncTransactionTest, AVerifyRequestIsDumpedWithItsPinMasked)
{
    LogCapture capture;
    ScriptedSocket socket;
    // Reply status 00 with data 90 00.
    socket.reply = Bytes{0x15, 0x03, 0x00, 0x00, 0x90, 0x00, 0x3D};
    WQSyncTransaction transaction(socket);
    WQTokenCommandReply reply;
    const Bytes verify = {0x00, 0x20, 0x00, 0x81, 0x08, 0x39, 0x38, 0x37, 0x36, 0x35, 0xFF, 0xFF, 0xFF};
    transaction.execute(WQTokenCommand(0x15, verify), reply, 5000);

    ASSERT_EQ(1u, socket.sent.size());
    // The bytes from offset 3 up to the check byte are the payload, which must reach the socket
    // unmasked.
    EXPECT_EQ(verify, Bytes(socket.sent[0].begin() + 3, socket.sent[0].end() - 1))
        << "the token gets the PIN";
    // 15 0D 00, the header and Lc, eight hidden bytes, and the frame's own check byte.
    EXPECT_TRUE(capture.contains("0000  15 0D 00 00 20 00 81 08  2A 2A 2A 2A 2A 2A 2A 2A 8B "));
    // The first four PIN bytes must not appear in any record.
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find("39 38 37 36")) << record;
}

TEST(WQTokenImplTimeoutTest, EveryCommandWaitsFiveSecondsButTransmitWaitsWithoutLimit)
{
    // A shared socket with no scripted reply, so every command fails with no response after
    // exactly one receive, and the time-out of that receive is recorded.
    auto socket = std::make_shared<ScriptedSocket>();
    WQTokenImpl token(socket);
    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"getSerialNumber",
         [&]
         {
             Bytes b;
             token.getSerialNumber(b);
         }},
        {"getBatteryInfo",
         [&]
         {
             std::uint8_t v;
             token.getBatteryInfo(v);
         }},
        {"getFirmwareVersion",
         [&]
         {
             std::uint8_t v;
             token.getFirmwareVersion(v);
         }},
        {"getHardwareVersion",
         [&]
         {
             std::uint8_t v;
             token.getHardwareVersion(v);
         }},
        {"powerOn",
         [&]
         {
             Bytes b;
             token.powerOn(b);
         }},
        {"powerOff", [&] { token.powerOff(); }},
        {"command55", [&] { token.command55(1); }},
        {"setTime", [&] { token.setTime(0); }},
        {"initSecureSession", [&] { token.initSecureSession(digest(), "HOST01"); }},
        {"transmit",
         [&]
         {
             Bytes r;
             token.transmit({0x00, 0xA4, 0x04, 0x00}, r);
         }},
    };
    for (const auto& command : commands)
    {
        SCOPED_TRACE(command.first);
        // Cleared for each command so that the single entry belongs to that command alone.
        socket->timeouts.clear();
        EXPECT_THROW(command.second(), WQCommunicationException);
        ASSERT_EQ(1u, socket->timeouts.size());
        // INFINITE comes from windows.h; every command other than transmit must ask for 5000 ms.
        EXPECT_EQ(std::string(command.first) == "transmit" ? INFINITE : 5000u, socket->timeouts[0]);
    }
}
