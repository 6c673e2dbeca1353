/*
 * Tests drive TokenFirmware through its chunked write-and-notify interface. Each fixture helper
 * cuts a frame into chunks and feeds them to onWrite, then reassembles the notifications into one
 * answer; for encrypted commands it also wraps and unwraps the frame under a link key. The tests
 * cover the reply wire format, the secure-session handshake with a stored or derived key and the
 * key file it leaves behind, command statuses, long messages, fault injection, disconnects, and
 * the bounded record of seen commands. start must run before any exchange, because token stays
 * null until then.
 */
#include "TokenFirmware.h"
#include "BuiltInCard.h"
#include "TokenCrypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace trevalk::Simulator;

namespace
{
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
// PBKDF2-HMAC-SHA256("123456", salt "VTX-0001", 1024 iterations, 16 bytes).
const std::string kDerivedKey = "356EA34E3A0E0F391BCCBBA88D1A76D8";

// MD5 of the stored key text and of the empty text, worked out apart.
const Bytes kStoredKeyMd5 = {0x53, 0x92, 0xfa, 0xd6, 0xbe, 0xe3, 0x73, 0x07,
                             0x4d, 0xbd, 0x3e, 0xdf, 0xae, 0x65, 0x06, 0xf2};
const Bytes kEmptyMd5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                         0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// Layout: a length byte one more than the digest size, 00, the digest, the fixed bytes 02 01 01, a
// length byte one more than the name size, 02, then the name. With a 16-byte digest and "host01"
// that gives 2 + 16 + 5 + 6 = 29 bytes. Digest and name must each stay under 255 bytes, or their
// length bytes wrap.
Bytes secureSessionPayload(const Bytes& digest, const std::string& name = "host01")
{
    Bytes p = {static_cast<std::uint8_t>(digest.size() + 1), 0x00};
    p.insert(p.end(), digest.begin(), digest.end());
    p.insert(p.end(), {0x02, 0x01, 0x01, static_cast<std::uint8_t>(name.size() + 1), 0x02});
    p.insert(p.end(), name.begin(), name.end());
    return p;
}

class TokenFirmwareTest : public testing::Test
{
protected:
    // mkdtemp replaces the XXXXXX in the buffer, so each test gets its own folder and key files
    // cannot carry over between tests.
    TokenFirmwareTest()
    {
        char folder[] = "/tmp/trevalk-token-XXXXXX";
        mFolder = ::mkdtemp(folder);
        settings.displayedKey = "123456";
        settings.keyFile = mFolder + "/link.key";
    }
    // rmdir only removes an empty folder, so this cleanup expects the key file to be the folder's
    // only entry.
    ~TokenFirmwareTest() override
    {
        ::unlink(settings.keyFile.c_str());
        ::rmdir(mFolder.c_str());
    }

    void start(const std::string& storedKey = "")
    {
        // An empty storedKey writes no file, so the firmware starts without any stored key.
        if (!storedKey.empty())
        {
            // The trailing newline matches the way the key file is read back elsewhere with
            // getline, one key per line.
            std::ofstream(settings.keyFile) << storedKey << "\n";
        }
        // The key file is written before the firmware is constructed.
        token = std::make_unique<TokenFirmware>(settings, card);
    }

    /// Sends a message as chunks and returns the reassembled answer (if any).
    std::optional<Bytes> exchange(const Bytes& message)
    {
        // All chunks are written before any notification is read, because the reply may only start
        // after the last chunk arrives.
        std::vector<Bytes> notifications;
        for (const Bytes& chunk : cutIntoChunks(message))
        {
            auto n = token->onWrite(chunk);
            notifications.insert(notifications.end(), n.begin(), n.end());
        }
        ChunkAssembler assembler;
        std::optional<Bytes> answer;
        // Only a notification that completes a message yields a value. If the token stays silent
        // or drops a chunk, answer stays empty and the caller sees no reply.
        for (const Bytes& n : notifications)
            if (auto m = assembler.add(n))
                answer = m;
        return answer;
    }

    /// A clear command; returns the reply payload (status first).
    std::optional<Bytes> clear(std::uint8_t code, const Bytes& payload = {})
    {
        auto answer = exchange(buildFrame(code, payload));
        if (!answer)
            return std::nullopt;
        auto frame = parseFrame(*answer);
        EXPECT_TRUE(frame) << "clear reply is a frame";
        EXPECT_EQ(code, frame->code);
        return frame->payload;
    }

    /// An encrypted command under key; returns the decrypted reply payload.
    std::optional<Bytes> encrypted(const std::string& key, std::uint8_t code, const Bytes& payload = {})
    {
        // encryptMessage is dereferenced without a check, so every frame sent here must encrypt.
        auto answer = exchange(*encryptMessage(key, buildFrame(code, payload)));
        if (!answer)
            return std::nullopt;
        // Encrypted replies are whole 16-byte blocks.
        EXPECT_EQ(0u, answer->size() % 16);
        auto plain = decryptMessage(key, *answer);
        // A reply that fails to decrypt or parse becomes nullopt, and the expectation on the next
        // line fails.
        auto frame = plain ? parseFrame(*plain) : std::nullopt;
        EXPECT_TRUE(frame) << "reply decrypts under the link key";
        if (!frame)
            return std::nullopt;
        EXPECT_EQ(code, frame->code);
        return frame->payload;
    }

    std::string mFolder;
    TokenSettings settings;
    // The card is shared with the firmware, so a test can power it on directly, without a kPowerOn
    // command.
    std::shared_ptr<BuiltInCard> card = std::make_shared<BuiltInCard>();
    std::unique_ptr<TokenFirmware> token;
};
} // namespace

TEST_F(TokenFirmwareTest, WireFormatOfAClearExchange)
{
    start();
    // get serial number: frame 30 00 00 DE in one chunk.
    const auto notifications = token->onWrite({0x00, 0x04, 0x00, 0x30, 0x00, 0x00, 0xDE});
    // The reply fits into one notification.
    ASSERT_EQ(1u, notifications.size());
    const Bytes& n = notifications[0];
    // 00, message length 12, 00 | 30, payload length 8, 00, status 0, "VTX0001", CRC
    ASSERT_EQ(15u, n.size());
    EXPECT_EQ((Bytes{0x00, 0x0C, 0x00, 0x30, 0x08, 0x00, 0x00, 0x56, 0x54, 0x58, 0x30, 0x30, 0x30, 0x31}),
              Bytes(n.begin(), n.end() - 1));
    // The CRC covers the 11 bytes after the 3-byte chunk header: code 30, payload length 8, 00,
    // and the 8 payload bytes (status 0 plus "VTX0001"). With the CRC byte that makes 3 + 11 + 1 =
    // 15.
    EXPECT_EQ(frameCrc(n.data() + 3, 11), n.back());
}

TEST_F(TokenFirmwareTest, StoredKeyOpensEncryptedLink)
{
    start(kStoredKey);
    EXPECT_EQ(kStoredKeyMd5, md5(kStoredKey));
    // The handshake itself runs in the clear and carries the MD5 of the stored key text.
    EXPECT_EQ((Bytes{token::kOk}), clear(token::kSecureSession, secureSessionPayload(kStoredKeyMd5)));
    EXPECT_EQ((Bytes{token::kOk}), encrypted(kStoredKey, token::kSetTime, {0x5E, 0x0B, 0xE1, 0x00}));
    // The four payload bytes 5E 0B E1 00 are read in order, most significant first.
    EXPECT_EQ(0x5E0BE100u, token->lastTime());
    // A clear command is no longer answered; one under another key neither.
    EXPECT_FALSE(exchange(buildFrame(token::kSerialNumber, {})));
    EXPECT_FALSE(encrypted(kDerivedKey, token::kSerialNumber));

    // Only the two answered commands are recorded; the unanswered clear and wrong-key commands
    // leave no entry.
    const auto seen = token->seenCommands();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(token::kSecureSession, seen[0].code);
    // A clear command is recorded with an empty key text.
    EXPECT_EQ("", seen[0].keyText);
    EXPECT_EQ(kStoredKey, seen[1].keyText);
}

TEST_F(TokenFirmwareTest, RefusedKeyIsReplacedByTheDerivedOne)
{
    start(kStoredKey);
    // The derived key is available before any handshake takes place.
    EXPECT_EQ(kDerivedKey, token->expectedNewKey());
    EXPECT_EQ((Bytes{token::kInvalidSessionKey}),
              clear(token::kSecureSession, secureSessionPayload(kEmptyMd5)));
    // Under the old key nothing answers; under the derived key the link is confirmed.
    EXPECT_FALSE(encrypted(kStoredKey, token::kSetTime, {0, 0, 0, 1}));
    // After the refusal the firmware answers under the derived key only, which confirms it.
    EXPECT_EQ((Bytes{token::kOk}), encrypted(kDerivedKey, token::kSetTime, {0, 0, 0, 1}));
    EXPECT_EQ(kDerivedKey, token->currentKey());

    // The confirmed key replaces the stored one as the file's first line.
    std::ifstream in(settings.keyFile);
    std::string stored;
    std::getline(in, stored);
    EXPECT_EQ(kDerivedKey, stored);
    struct stat st;
    ASSERT_EQ(0, ::stat(settings.keyFile.c_str(), &st));
    // Only the owner may read or write the key file.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The confirmed key now opens a secure session, also on the encrypted link.
    EXPECT_EQ((Bytes{token::kOk}), clear(token::kSecureSession, secureSessionPayload(md5(kDerivedKey))));
}

TEST_F(TokenFirmwareTest, EmptyKeyIsNeverAccepted)
{
    start();
    // Even with no stored key, the digest of the empty text is refused rather than matched.
    EXPECT_EQ((Bytes{token::kInvalidSessionKey}),
              clear(token::kSecureSession, secureSessionPayload(kEmptyMd5)));
}

TEST_F(TokenFirmwareTest, CommandsAndStatuses)
{
    start(kStoredKey);
    ASSERT_EQ((Bytes{token::kOk}), clear(token::kSecureSession, secureSessionPayload(kStoredKeyMd5)));
    struct Case
    {
        const char* what;
        std::uint8_t code;
        Bytes payload;
        Bytes reply;
    };
    // Each case sends code and payload under the stored key and compares the whole decrypted reply
    // payload, status byte first.
    const std::vector<Case> cases = {
        {"firmware", token::kFirmwareVersion, {}, {0, 0x21}},
        {"hardware", token::kHardwareVersion, {}, {0, 0x10}},
        {"battery", token::kBattery, {}, {0, 87}},
        {"transmit before power on",
         token::kTransmit,
         {0x00, 0x84, 0x00, 0x00, 0x08},
         {token::kSmartcardNotInitialized}},
        {"power off when off", token::kPowerOff, {}, {0}},
        {"command 55", token::kCommand55, {0x01}, {0}},
        {"command 55 malformed", token::kCommand55, {}, {token::kInvalidFormat}},
        {"set time malformed", token::kSetTime, {1, 2, 3}, {token::kInvalidFormat}},
        {"secure session malformed", token::kSecureSession, {0x11, 0x00, 0x01}, {token::kInvalidFormat}},
        {"unknown", 0x77, {}, {token::kUnknownCommand}},
    };
    for (const auto& c : cases)
    {
        // SCOPED_TRACE names the failing case in any message from the check below.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply, encrypted(kStoredKey, c.code, c.payload));
    }

    // The power-on reply is status 0 followed by the card's ATR.
    Bytes powerOn = {0};
    powerOn.insert(powerOn.end(), BuiltInCard::kAtr.begin(), BuiltInCard::kAtr.end());
    EXPECT_EQ(powerOn, encrypted(kStoredKey, token::kPowerOn));
    EXPECT_EQ((Bytes{0, 0x90, 0x00}),
              encrypted(kStoredKey, token::kTransmit, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}));
    const auto read = encrypted(kStoredKey, token::kTransmit, {0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_TRUE(read);
    // Le 00 asks for 256 bytes: 1 status byte + 256 data + 2 status-word bytes = 259. Index 256 is
    // the last data byte.
    ASSERT_EQ(259u, read->size()) << "status, 256 data bytes, SW1 SW2 over several chunks";
    EXPECT_EQ(0xFF, (*read)[256]);
    // A two-byte APDU is too short to be a command.
    EXPECT_EQ((Bytes{token::kInvalidApdu}), encrypted(kStoredKey, token::kTransmit, {0x00, 0xA4}));
}

TEST_F(TokenFirmwareTest, LongCommandArrivesInSeveralChunks)
{
    start();
    // The card is powered on directly, so the transmit is accepted without a kPowerOn.
    card->powerOn();
    Bytes select = {0x00, 0xA4, 0x04, 0x00, 0xFF};
    select.resize(5 + 255, 0xAB);
    // The payload is 5 header bytes plus 255 data bytes, 260 in all, which does not fit one chunk.
    ASSERT_EQ(2u, cutIntoChunks(buildFrame(token::kTransmit, select)).size());
    EXPECT_EQ((Bytes{0, 0x6A, 0x82}), clear(token::kTransmit, select));
}

TEST_F(TokenFirmwareTest, FaultInjection)
{
    start();
    token->setSilent(true);
    EXPECT_FALSE(clear(token::kSerialNumber));
    token->setSilent(false);

    // A forced status replaces the reply's status for that command code until it is reset with
    // nullopt.
    token->setForcedStatus(token::kSecureSession, 3);
    EXPECT_EQ((Bytes{3}), clear(token::kSecureSession, secureSessionPayload(kEmptyMd5)));
    token->setForcedStatus(token::kSecureSession, std::nullopt);

    card->powerOn();
    const Bytes readAll = buildFrame(token::kTransmit, {0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ((Bytes{0, 0x90, 0x00}), clear(token::kTransmit, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}));
    // The read reply spans two chunks. Dropping chunk 1 leaves only the one whose first byte is
    // 00.
    token->dropChunkOfNextReply(1);
    auto chunks = token->onWrite(cutIntoChunks(readAll)[0]);
    ASSERT_EQ(1u, chunks.size());
    EXPECT_EQ(0x00, chunks[0][0]);
    // With the order reversed, both chunks arrive and the one starting with 01 comes first.
    token->reverseChunksOfNextReply();
    chunks = token->onWrite(cutIntoChunks(readAll)[0]);
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ(0x01, chunks[0][0]);

    int hooked = 0;
    // The hook sees every command; returning false suppresses the reply, so the serial number goes
    // unanswered while the firmware version is answered.
    token->setCommandHook(
        [&](const SeenCommand& c)
        {
            ++hooked;
            return c.code != token::kSerialNumber;
        });
    EXPECT_FALSE(clear(token::kSerialNumber));
    EXPECT_TRUE(clear(token::kFirmwareVersion));
    EXPECT_EQ(2, hooked);
}

TEST_F(TokenFirmwareTest, DisconnectDropsPartialMessage)
{
    start();
    const auto chunks = cutIntoChunks(buildFrame(token::kTransmit, Bytes(200, 0x00)));
    ASSERT_EQ(2u, chunks.size());
    // Half a message gets no reply.
    EXPECT_TRUE(token->onWrite(chunks[0]).empty());
    // The disconnect discards the buffered first chunk. The second chunk alone then completes
    // nothing, and no command is recorded.
    token->onDisconnect();
    EXPECT_TRUE(token->onWrite(chunks[1]).empty());
    EXPECT_TRUE(token->seenCommands().empty());
    EXPECT_TRUE(clear(token::kFirmwareVersion));
}

TEST_F(TokenFirmwareTest, RecordOfSeenCommandsKeepsTheLatestOnly)
{
    start();
    // Five more commands than the record keeps, alternating 0x30 on even and 0x35 on odd numbers.
    const std::size_t total = TokenFirmware::kSeenKept + 5;
    for (std::size_t i = 0; i < total; ++i)
        ASSERT_TRUE(clear(i % 2 == 0 ? 0x30 : 0x35));
    EXPECT_EQ(total, token->seenCount());
    const auto kept = token->seenCommands();
    ASSERT_EQ(TokenFirmware::kSeenKept, kept.size()) << "the record does not grow with the run";
    // The first five fell out: the oldest kept is command number 5 (0x35).
    EXPECT_EQ(0x35, kept.front().code);
    // The last command is number kSeenKept + 4, and it is 0x30, so kSeenKept is even.
    EXPECT_EQ(0x30, kept.back().code);

    ASSERT_TRUE(clear(0x20));
    // Commands are numbered from 0 over the whole run, so the 0x20 command sent after the others
    // is number total.
    const auto latest = token->seenCommandsSince(total);
    ASSERT_EQ(1u, latest.size());
    EXPECT_EQ(0x20, latest[0].code);
    EXPECT_TRUE(token->seenCommandsSince(total + 1).empty());
    // Asking from 0 returns only what the record still holds.
    EXPECT_EQ(TokenFirmware::kSeenKept, token->seenCommandsSince(0).size())
        << "as far as the record keeps them";

    token->clearSeenCommands();
    // Clearing also resets the running count.
    EXPECT_EQ(0u, token->seenCount());
    EXPECT_TRUE(token->seenCommands().empty());
}
