// The token object against a simulated token on the bus: every command's frame
// on the wire and its reply data, the status texts, time-outs, disconnects,
// and an APDU that travels encrypted to the secure element and back.
#include "LogCapture.h"
#include "TokenTestSupport.h"

#include "SimulatedToken.h"
#include "TokenCrypto.h"
#include "ViccProcess.h"
#include "VpcdBridge.h"
#include "wq/device/private/WQCryptoHelper.h"
#include "wq/device/private/WQTokenImpl.h"
#include "wq/socket/IWQEncryption.h"
#include "wq/socket/bluetooth/WQBluetoothWrapper.h"
#include "wq/socket/bluetooth/WQLESocketEncryption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

using namespace trevalk::Smartcard::Vantix;
using namespace std::chrono_literals;
using TokenTest::Bytes;
using trevalk::Simulator::BuiltInCard;
using trevalk::Simulator::SeenCommand;
using trevalk::test::bytesFromHex;
using trevalk::test::LogCapture;

namespace
{
// The key text the simulated token holds in the encrypted tests; its MD5 digest is what the secure
// session offers.
const std::string kKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

std::unique_ptr<Encrypt::IWQEncryption> aes(const std::string& key)
{
    // Ciphers come from the shared WQCryptoHelper instance and are named by their algorithm text.
    return Encrypt::WQCryptoHelper::instance().createEncryption(key, "aes-256-ecb");
}

// Encrypt returns nothing, so the socket has no bytes to write; decrypt passes data through
// unchanged.
class FailingCipher : public Encrypt::IWQEncryption
{
public:
    Bytes encrypt(const Bytes&) override { return {}; }
    Bytes decrypt(const Bytes& c) override { return c; }
};

// Only exceptions of type E are caught and their text returned. Any other exception propagates to
// the test, and a normal return gives "(nothing thrown)".
template <class E> std::string messageOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

class WQTokenImplTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bus must run before the socket can open; the token was already built on the socket,
        // which it shares.
        bus.start();
        ASSERT_TRUE(socket->open());
    }

    /// The chunks written while action ran.
    std::vector<Bytes> writtenBy(const std::function<void()>& action)
    {
        // Old writes are cleared so only this action's chunks come back, and waitForWrites(1)
        // waits for at least one chunk before they are read.
        bus.link->clearWrites();
        action();
        bus.waitForWrites(1);
        return bus.writes();
    }

    // bus is declared first so that bus.peripheral exists when socket is built from it, and socket
    // comes before token, which takes it.
    TokenTest::TokenOnBus bus;
    std::shared_ptr<Bluetooth::WQLESocketEncryption> socket =
        std::make_shared<Bluetooth::WQLESocketEncryption>(bus.peripheral);
    WQTokenImpl token{socket};
};
} // namespace

TEST(WQTokenImplSocketTest, ANullSocketIsLoggedAndRefused)
{
    LogCapture capture(7);
    // The constructor itself throws. The log must hold exactly one record with the exception name,
    // the message and the source file where it was raised.
    EXPECT_EQ("socket is null", messageOf<trevalk::NullPointerException>([] { WQTokenImpl token(nullptr); }));
    EXPECT_EQ(1u, capture.count("NullPointerException: socket is null, WQTokenImpl.cpp("));
}

TEST_F(WQTokenImplTest, EveryCommandsFrameOnTheWireAndItsReplyData)
{
    // What the built-in card answers to SELECT by name without a name: file not found.
    const Bytes selectWithoutName = bytesFromHex("6A 82");
    struct Case
    {
        const char* name;
        std::function<Bytes()> run;
        std::string chunk;
        Bytes data;
    };
    // Each chunk is a leading 00, then the frame's length as 16 bits little-endian, then the
    // frame. For getSerialNumber that is 04 00 and the four-byte frame 30 00 00 DE.
    const std::vector<Case> cases = {
        {"getSerialNumber",
         [&]
         {
             Bytes b;
             token.getSerialNumber(b);
             return b;
         },
         "00 04 00 30 00 00 DE", bytesFromHex("56 54 58 30 30 30 31")},
        {"getBatteryInfo",
         [&]
         {
             std::uint8_t v = 0;
             token.getBatteryInfo(v);
             return Bytes{v};
         },
         "00 04 00 35 00 00 EB", Bytes{87}},
        {"getFirmwareVersion",
         [&]
         {
             std::uint8_t v = 0;
             token.getFirmwareVersion(v);
             return Bytes{v};
         },
         "00 04 00 20 00 00 94", Bytes{0x21}},
        {"getHardwareVersion",
         [&]
         {
             std::uint8_t v = 0;
             token.getHardwareVersion(v);
             return Bytes{v};
         },
         "00 04 00 25 00 00 A1", Bytes{0x10}},
        {"powerOn",
         [&]
         {
             Bytes b;
             token.powerOn(b);
             return b;
         },
         "00 04 00 45 00 00 04", BuiltInCard::kAtr},
        {"transmit",
         [&]
         {
             Bytes r;
             token.transmit(bytesFromHex("00 A4 04 00"), r);
             return r;
         },
         "00 08 00 15 04 00 00 A4 04 00 BD", selectWithoutName},
        {"powerOff",
         [&]
         {
             token.powerOff();
             return Bytes{};
         },
         "00 04 00 50 00 00 7B", Bytes{}},
        {"command55",
         [&]
         {
             // Only the low byte of 0x101 is sent, as the payload 01.
             token.command55(0x101);
             return Bytes{};
         },
         "00 05 00 55 01 00 01 AC", Bytes{}},
        {"setTime",
         [&]
         {
             // setTime sends the low 32 bits, 5E0BE100, most significant byte first as 5E 0B E1
             // 00, and the firmware records that value as its last time.
             token.setTime(0x15E0BE100LL);
             return Bytes{};
         },
         "00 08 00 10 04 00 5E 0B E1 00 9A", Bytes{}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes data;
        const std::vector<Bytes> writes = writtenBy([&] { data = c.run(); });
        // Every command here fits in exactly one chunk.
        EXPECT_EQ(std::vector<Bytes>{bytesFromHex(c.chunk)}, writes);
        EXPECT_EQ(c.data, data);
    }
    EXPECT_EQ(0x5E0BE100u, bus.firmware->lastTime().value_or(0));
}

TEST_F(WQTokenImplTest, ARefusedSecureSessionLeadsToTheKeyTheTokenDerives)
{
    // The MD5 of the empty key text, and the computer name HOST01.
    const std::vector<Bytes> writes = writtenBy(
        [&]
        {
            const Bytes emptyDigest = bytesFromHex("D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E");
            try
            {
                // The fresh simulated token has no key, so it refuses the MD5 of the empty text
                // with status 10.
                token.initSecureSession(emptyDigest, "HOST01");
                ADD_FAILURE() << "the token has no key to accept";
            }
            catch (const IWQToken::Exception& e)
            {
                EXPECT_STREQ("Invalid session key", e.what());
                EXPECT_EQ(10, e.getStatusCode());
            }
        });
    // The chunk length 0x21 is the three-byte frame header, the 29-byte payload and the check
    // byte. On the wire the digest travels unmasked.
    EXPECT_EQ(std::vector<Bytes>{bytesFromHex(
                  "00 21 00 65 1D 00 11 00 D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E "
                  "02 01 01 07 02 48 4F 53 54 30 31 5E")},
              writes);

    const std::string derived = bus.firmware->expectedNewKey();
    // After the refusal the socket encrypts under the key the token derives. The next command, set
    // time, must reach the token under that key, and the token then takes it as its current key.
    socket->setEncryption(aes(derived));
    token.setTime(1700000000);
    const std::vector<SeenCommand> seen = bus.firmware->seenCommands();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0x10, seen[1].code);
    EXPECT_EQ(derived, seen[1].keyText);
    EXPECT_EQ(derived, bus.firmware->currentKey()) << "the token confirmed the new key";
}

TEST_F(WQTokenImplTest, EveryStatusHasItsTextAndCode)
{
    // Statuses 1 to 11 have their own texts, and 12 and any higher value map to "Unknown status".
    // The exception's code is the raw status.
    const std::vector<std::pair<int, std::string>> statuses = {
        {1, "Unknown command"},
        {2, "Smart-card error"},
        {3, "Smart-card was not initialized"},
        {4, "Invalid smart-card transport protocol"},
        {5, "Error get info battery"},
        {6, "Error set time"},
        {7, "Error get serial number"},
        {8, "Invalid APDU"},
        {9, "Invalid format message"},
        {10, "Invalid session key"},
        {11, "FileSystem error"},
        {12, "Unknown status"},
        {42, "Unknown status"},
        {255, "Unknown status"},
    };
    for (const auto& status : statuses)
    {
        SCOPED_TRACE(status.first);
        // Forcing a status on code 30 makes the serial number command fail with it.
        bus.firmware->setForcedStatus(0x30, static_cast<std::uint8_t>(status.first));
        try
        {
            Bytes serial;
            token.getSerialNumber(serial);
            ADD_FAILURE() << "no exception";
        }
        catch (const IWQToken::Exception& e)
        {
            EXPECT_EQ(status.second, e.what());
            EXPECT_EQ(status.first, e.getStatusCode());
        }
    }
    // With the forced status lifted, the next call succeeds, so an error reply leaves the token
    // object usable.
    bus.firmware->setForcedStatus(0x30, std::nullopt);
    Bytes serial;
    token.getSerialNumber(serial);
    EXPECT_EQ(bytesFromHex("56 54 58 30 30 30 31"), serial) << "the token stays usable";

    // The token's own answer to an APDU before power-on.
    try
    {
        Bytes response;
        token.transmit(bytesFromHex("00 84 00 00 08"), response);
        ADD_FAILURE() << "no exception";
    }
    catch (const IWQToken::Exception& e)
    {
        EXPECT_STREQ("Smart-card was not initialized", e.what());
        EXPECT_EQ(3, e.getStatusCode());
    }
}

TEST_F(WQTokenImplTest, AByteReplyWithoutItsByteIsAnInvalidPackage)
{
    const std::vector<std::pair<std::uint8_t, std::function<void(std::uint8_t&)>>> commands = {
        {0x35, [&](std::uint8_t& v) { token.getBatteryInfo(v); }},
        {0x20, [&](std::uint8_t& v) { token.getFirmwareVersion(v); }},
        {0x25, [&](std::uint8_t& v) { token.getHardwareVersion(v); }},
    };
    for (const auto& command : commands)
    {
        SCOPED_TRACE(static_cast<int>(command.first));
        // The forced status 0 answers with the status byte alone. Each byte command must then
        // reject the reply as an invalid package and leave its output at 0x77.
        bus.firmware->setForcedStatus(command.first, 0);
        std::uint8_t value = 0x77;
        EXPECT_EQ("inavlid package", messageOf<WQCommunicationException>([&] { command.second(value); }));
        EXPECT_EQ(0x77, value);
    }
}

TEST_F(WQTokenImplTest, NoReplyIsNoResponseFromTokenAfterFiveSeconds)
{
    LogCapture capture(7);
    // The silent firmware answers nothing, so the five-second wait of getFirmwareVersion must run
    // out; the upper bound allows for slow scheduling.
    bus.firmware->setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("no response from token", messageOf<WQCommunicationException>(
                                            [&]
                                            {
                                                std::uint8_t version;
                                                token.getFirmwareVersion(version);
                                            }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 8000ms);
    EXPECT_TRUE(capture.contains("WQCommunicationException: no response from token"));
}

TEST_F(WQTokenImplTest, ADisconnectEndsATransmitAtOnce)
{
    std::promise<void> arrived;
    // The hook signals when the transmit's command 15 arrives and leaves it unanswered, while
    // letting power-on through.
    bus.firmware->setCommandHook(
        [&](const SeenCommand& command)
        {
            if (command.code == 0x15)
                arrived.set_value();
            return command.code != 0x15;
        });
    Bytes atr;
    token.powerOn(atr);
    // Transmit waits without a time limit, so it runs on another thread and only the disconnect
    // can end it.
    auto transmitting = std::async(std::launch::async,
                                   [&]
                                   {
                                       return messageOf<WQCommunicationException>(
                                           [&]
                                           {
                                               Bytes response;
                                               token.transmit(bytesFromHex("00 84 00 00 08"), response);
                                           });
                                   });
    // Waits until the token holds the command, so the disconnect falls inside the transmit's wait.
    ASSERT_EQ(std::future_status::ready, arrived.get_future().wait_for(5s));
    bus.token.leaveRange();
    bus.peripheral.setConnected(false);
    ASSERT_EQ(std::future_status::ready, transmitting.wait_for(5s));
    EXPECT_EQ("no response from token", transmitting.get());
    // Cleared while arrived, which the hook refers to, is still in scope.
    bus.firmware->setCommandHook(nullptr);
}

TEST_F(WQTokenImplTest, NothingSentIsCantSendData)
{
    // The failing cipher leaves nothing to write. Clearing the encryption afterwards restores
    // plain frames for the second case.
    socket->setEncryption(std::make_unique<FailingCipher>());
    EXPECT_EQ("can't send data", messageOf<WQCommunicationException>([&] { token.powerOff(); }));
    socket->setEncryption(nullptr);

    // With the token out of range the write itself fails, which gives the same message.
    bus.token.leaveRange();
    EXPECT_EQ("can't send data", messageOf<WQCommunicationException>([&] { token.powerOff(); }));
}

TEST_F(WQTokenImplTest, AFailedSecureSessionWriteIsLoggedWithoutTheDigest)
{
    LogCapture capture;
    const Bytes digest = trevalk::Simulator::md5(kKey);
    // The first write fails, and that write is the secure session's chunk.
    bus.token.leaveRangeOnWrite(1);
    EXPECT_EQ("can't send data",
              messageOf<WQCommunicationException>([&] { token.initSecureSession(digest, "HOST01"); }));
    // The failed write is logged as the chunk in lower-case hex, with each of the 16 digest bytes
    // shown as an asterisk.
    EXPECT_TRUE(capture.contains("Error write data to characteristic: 00 21 00 65 1d 00 11 00 " +
                                 Bluetooth::bytesToHex(Bytes(16, '*')) +
                                 "02 01 01 07 02 48 4f 53 54 30 31 "));
    // The first three digest bytes as hex; no record may contain them.
    const std::string digestText = Bluetooth::bytesToHex(Bytes(digest.begin(), digest.begin() + 3));
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find(digestText)) << record;
}

namespace
{
/// A whole simulated token with the driver's socket and token object on it.
class EncryptedTokenTest : public ::testing::Test
{
protected:
    // Starts a simulated token that already holds kKey, optionally with another secure element,
    // and connects a socket and a token object to it. The secure session then runs in the clear
    // before AES is switched on, because the session request itself must go unencrypted.
    void open(std::shared_ptr<trevalk::Simulator::SecureElement> secureElement = nullptr)
    {
        trevalk::Simulator::SimulatedToken::Options options;
        options.busDirectory = bus.path();
        options.secureElement = std::move(secureElement);
        simulated = std::make_unique<trevalk::Simulator::SimulatedToken>(options);
        simulated->firmware().setCurrentKey(kKey);
        simulated->start();
        peripheral = std::make_unique<WQTokenPeripheralImpl>(BleTest::tokenServicePath(options.address));
        peripheral->setName(options.settings.bleName);
        peripheral->setConnected(true);
        socket = std::make_shared<Bluetooth::WQLESocketEncryption>(*peripheral);
        ASSERT_TRUE(socket->open());
        token = std::make_unique<WQTokenImpl>(socket);

        // The stored key offered in the clear, accepted: the link is encrypted from now on.
        token->initSecureSession(Encrypt::WQCryptoHelper::instance().digest(kKey, "MD5"), "HOST01");
        socket->setEncryption(aes(kKey));
    }

    /// Every command after the secure session came encrypted under the key.
    void expectEncryptedAfterTheSession()
    {
        // The first command seen must be the secure session with no key, and every later one must
        // have come under kKey.
        const std::vector<SeenCommand> seen = simulated->firmware().seenCommands();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(0x65, seen[0].code);
        EXPECT_TRUE(seen[0].keyText.empty());
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(kKey, seen[i].keyText) << "command " << static_cast<int>(seen[i].code);
    }

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment{bus.path()};
    std::unique_ptr<trevalk::Simulator::SimulatedToken> simulated;
    std::unique_ptr<WQTokenPeripheralImpl> peripheral;
    std::shared_ptr<Bluetooth::WQLESocketEncryption> socket;
    std::unique_ptr<WQTokenImpl> token;
};
} // namespace

TEST_F(EncryptedTokenTest, AnApduTravelsEncryptedToTheSecureElementAndBack)
{
    open();
    Bytes atr;
    token->powerOn(atr);
    EXPECT_EQ(BuiltInCard::kAtr, atr);

    // SELECT by name with Lc 08 and the built-in card's application identifier as data.
    Bytes selectByName = bytesFromHex("00 A4 04 00 08");
    selectByName.insert(selectByName.end(), BuiltInCard::kApplicationId.begin(),
                        BuiltInCard::kApplicationId.end());
    Bytes response;
    token->transmit(selectByName, response);
    EXPECT_EQ(bytesFromHex("90 00"), response);

    // 300 bytes of file 0101 with an extended Le: a reply of three chunks.
    token->transmit(bytesFromHex("00 A4 00 00 02 01 01"), response);
    ASSERT_EQ(bytesFromHex("90 00"), response);
    // The Le 00 01 2C asks for 0x012C, that is 300 bytes; the reply is those bytes followed by 90
    // 00.
    token->transmit(bytesFromHex("00 B0 00 00 00 01 2C"), response);
    Bytes expected = TokenTest::counting(300);
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(expected, response);

    token->powerOff();
    expectEncryptedAfterTheSession();
}

TEST_F(EncryptedTokenTest, AnApduIsAnsweredByViccWhereItCanRun)
{
    std::string why;
    if (!trevalk::Simulator::ViccProcess::available(&why))
        GTEST_SKIP() << "vicc cannot run here: " << why;
    auto bridge = std::make_shared<trevalk::Simulator::VpcdBridge>();
    trevalk::Simulator::ViccProcess vicc(bridge->port());
    // The bridge must have a card connected before it is handed to the simulated token as its
    // secure element.
    ASSERT_TRUE(bridge->waitForCard(20s)) << "vicc did not connect";
    open(bridge);

    Bytes atr;
    token->powerOn(atr);
    ASSERT_GE(atr.size(), 2u);
    EXPECT_EQ(0x3B, atr[0]);
    Bytes challenge;
    token->transmit(bytesFromHex("00 84 00 00 08"), challenge);
    // Eight challenge bytes and the two status bytes.
    ASSERT_EQ(10u, challenge.size());
    EXPECT_EQ(bytesFromHex("90 00"), Bytes(challenge.end() - 2, challenge.end()));
    token->powerOff();
    expectEncryptedAfterTheSession();
}

TEST_F(EncryptedTokenTest, AReplyThatLosesAChunkEndsTheTransmitAndTheNextReplyIsReadWhole)
{
    open();
    Bytes atr;
    token->powerOn(atr);
    // GET CHALLENGE of 256 bytes: its encrypted reply takes two chunks.
    const Bytes getChallenge = bytesFromHex("00 84 00 00 00");
    struct Case
    {
        std::size_t lostChunk;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    // Chunk 0 lost: chunk 1 is refused when it comes. Chunk 1 lost: the rest
    // of the reply is waited for five seconds.
    for (const Case& lost : {Case{0, 0ms, 2000ms}, Case{1, 4900ms, 8000ms}})
    {
        SCOPED_TRACE(lost.lostChunk);
        // Only the next reply loses the given chunk, so the transmit that follows in each case
        // gets an intact reply.
        simulated->firmware().dropChunkOfNextReply(lost.lostChunk);
        const auto start = std::chrono::steady_clock::now();
        auto transmitting = std::async(std::launch::async,
                                       [&]
                                       {
                                           return messageOf<WQCommunicationException>(
                                               [&]
                                               {
                                                   Bytes response;
                                                   token->transmit(getChallenge, response);
                                               });
                                       });
        // wait_for bounds the case, so a transmit that never returns fails the test instead of
        // hanging it.
        ASSERT_EQ(std::future_status::ready, transmitting.wait_for(lost.below)) << "the transmit hangs";
        EXPECT_EQ("no response from token", transmitting.get());
        EXPECT_GE(std::chrono::steady_clock::now() - start, lost.atLeast);

        Bytes response;
        // No chunk of the broken reply may be mixed into this one; the reply must be read whole.
        token->transmit(getChallenge, response);
        ASSERT_EQ(258u, response.size());
        EXPECT_EQ(bytesFromHex("90 00"), Bytes(response.end() - 2, response.end()));
    }
}
