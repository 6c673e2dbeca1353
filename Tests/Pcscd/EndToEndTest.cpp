// The whole reader through a real pcscd: pcscd in the foreground with a
// private reader.conf runs the IFD handler, which runs the reader driver
// library beside it; the driver finds a simulated token on a private BLE bus,
// asks the tray's pipe (a scripted tray in this test) for the session key the
// token displays, and relays APDUs to the token's secure element (vicc where
// it runs, else the built-in card). A PC/SC client over libpcsclite checks
// what an application sees. Every TREVALK_* folder is private to the test.
#include "BuiltInCard.h"
#include "HexText.h"
#include "PcscClient.h"
#include "PipeTestSupport.h"
#include "PrivatePcscd.h"
#include "ScriptedTray.h"
#include "SimulatedToken.h"
#include "ViccProcess.h"
#include "VpcdBridge.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using trevalk::Simulator::SecureElement;
using trevalk::Simulator::SimulatedToken;
using trevalk::test::PcscClient;
using trevalk::test::ScriptedTray;

namespace
{
const char kFriendlyName[] = "trevalk Quenlor 0001";
const char kReader[] = "trevalk Quenlor 0001 00 00";
const char kDisplayedKey[] = "482913";
/// How long the driver may take to find the token, agree on the link key and
/// report the card (a bound, not an expectation).
const unsigned long kFindMs = 30000;

/// Forwards to the token's real secure element and records every command it
/// gets and the answer it gives, so that a test compares what the client sent
/// and got with what the card saw and said.
class RecordingSecureElement : public SecureElement
{
public:
    explicit RecordingSecureElement(std::shared_ptr<SecureElement> card) : mCard(std::move(card)) {}

    trevalk::Simulator::Bytes powerOn() override
    {
        trevalk::Simulator::Bytes atr = mCard->powerOn();
        std::lock_guard<std::mutex> guard(mLock);
        mAtr = atr;
        return atr;
    }
    void powerOff() override { mCard->powerOff(); }
    bool isPowered() const override { return mCard->isPowered(); }
    trevalk::Simulator::Bytes transmit(const trevalk::Simulator::Bytes& command) override
    {
        trevalk::Simulator::Bytes response = mCard->transmit(command);
        std::lock_guard<std::mutex> guard(mLock);
        mExchanges.push_back({command, response});
        return response;
    }

    struct Exchange
    {
        trevalk::Simulator::Bytes command;
        trevalk::Simulator::Bytes response;
    };
    /// The answer-to-reset of the latest power-on.
    trevalk::Simulator::Bytes atr() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mAtr;
    }
    std::vector<Exchange> exchanges() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mExchanges;
    }

private:
    std::shared_ptr<SecureElement> mCard;
    mutable std::mutex mLock;
    std::vector<Exchange> mExchanges;
    trevalk::Simulator::Bytes mAtr;
};

class EndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!PrivatePcscd::canLoadOurLibraries(&why))
            GTEST_SKIP() << why;
        for (const char* folder : {"ble", "registry", "keys", "objects"})
            ::mkdir((mRoot.path() + "/" + folder).c_str(), 0700);
        ::setenv("TREVALK_BLE_DIR", (mRoot.path() + "/ble").c_str(), 1);
        ::setenv("TREVALK_REGISTRY_DIR", (mRoot.path() + "/registry").c_str(), 1);
        ::setenv("TREVALK_KEYSTORE_DIR", (mRoot.path() + "/keys").c_str(), 1);
        ::setenv("TREVALK_OBJECTS_DIR", (mRoot.path() + "/objects").c_str(), 1);
        ::unsetenv("TREVALK_DRIVER_LIBRARY");
        writeRegistryValue("LogFile", driverLogPath());
        writeRegistryValue("LogLevel", "DEBUG");
        writeRegistryValue("LogFilter", "");

        std::shared_ptr<SecureElement> card;
        if (!mBuiltInCard && trevalk::Simulator::ViccProcess::available(&why))
        {
            auto bridge = std::make_shared<trevalk::Simulator::VpcdBridge>();
            mVicc.reset(new trevalk::Simulator::ViccProcess(bridge->port()));
            ASSERT_TRUE(bridge->waitForCard(std::chrono::seconds(20))) << "vicc did not connect";
            card = bridge;
        }
        else
        {
            std::cout << "vicc cannot run here (" << why << "); the token's built-in card answers"
                      << std::endl;
            card = std::make_shared<trevalk::Simulator::BuiltInCard>();
        }
        mCard = std::make_shared<RecordingSecureElement>(card);
        SimulatedToken::Options options;
        options.busDirectory = mRoot.path() + "/ble";
        options.settings.bleName = "tvVantix";
        options.settings.displayedKey = kDisplayedKey;
        options.settings.keyFile = mRoot.path() + "/token-key";
        options.secureElement = mCard;
        mToken.reset(new SimulatedToken(options));
        mTray.reset(new ScriptedTray(ScriptedTray::typed(kDisplayedKey)));
        mToken->start();

        mPcscd.reset(new PrivatePcscd(kFriendlyName, TREVALK_IFD_HANDLER));
        client.reset(new PcscClient());
    }

    /// pcscd stops the orderly way, closing the reader (the driver's
    /// teardown), and ends by itself.
    void TearDown() override
    {
        if (mPcscd)
        {
            EXPECT_EQ(mPcscd->stop(), "") << logs();
        }
    }

    void writeRegistryValue(const std::string& name, const std::string& value)
    {
        std::string key = mRoot.path() + "/registry";
        for (const char* part : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "trevalk Quenlor"})
            ::mkdir((key += std::string("/") + part).c_str(), 0700);
        std::ofstream(key + "/" + name) << value;
    }

    std::string driverLogPath() const { return mRoot.path() + "/driver.log"; }

    /// pcscd's output and the driver's log, for a failure message.
    std::string logs() const
    {
        std::string text;
        for (const std::string& path : {mPcscd->logPath(), driverLogPath()})
        {
            text += "--- " + path + "\n" + PrivatePcscd::fileText(path);
        }
        return text;
    }

    /// Waits for the card and connects to it with T=1.
    void connectWhenPresent()
    {
        unsigned long protocol = 0;
        ASSERT_EQ(client->connectWhenPresent(kReader, PcscClient::kProtocolT0 | PcscClient::kProtocolT1,
                                             kFindMs, protocol),
                  PcscClient::kSuccess)
            << logs();
        EXPECT_EQ(protocol, PcscClient::kProtocolT1);
    }

    /// Sends the command and checks that the card saw it unchanged and the
    /// client got the card's answer unchanged.
    void expectRelayed(const PcscClient::Bytes& command)
    {
        const std::size_t before = mCard->exchanges().size();
        PcscClient::Bytes response;
        ASSERT_EQ(client->transmit(command, response), PcscClient::kSuccess)
            << command.size() << "-byte command\n"
            << logs();
        const auto exchanges = mCard->exchanges();
        ASSERT_EQ(exchanges.size(), before + 1) << command.size() << "-byte command";
        EXPECT_EQ(exchanges.back().command, command) << command.size() << "-byte command";
        EXPECT_EQ(exchanges.back().response, response) << command.size() << "-byte command";
        EXPECT_GE(response.size(), 2u);
    }

    /// The token's built-in card answers even where vicc runs.
    bool mBuiltInCard = false;
    trevalk::test::TempDirectory mRoot{"trevalk-e2e"};
    PipeTest::TempPipeDirectory mPipes;
    std::unique_ptr<trevalk::Simulator::ViccProcess> mVicc;
    std::shared_ptr<RecordingSecureElement> mCard;
    std::unique_ptr<SimulatedToken> mToken;
    std::unique_ptr<ScriptedTray> mTray;
    std::unique_ptr<PrivatePcscd> mPcscd;
    std::unique_ptr<PcscClient> client;
};

// The token's built-in card, whose files a test selects and reads.
class EndToEndOnBuiltInCardTest : public EndToEndTest
{
protected:
    EndToEndOnBuiltInCardTest() { mBuiltInCard = true; }
};

TEST_F(EndToEndTest, AnApplicationUsesTheTokensCardThroughPcscd)
{
    std::vector<std::string> readers;
    ASSERT_EQ(client->listReaders(readers), PcscClient::kSuccess);
    EXPECT_EQ(readers, std::vector<std::string>{kReader});

    connectWhenPresent();
    // The token refused the unknown stored key, so the driver asked the tray
    // once for the key that the token displays.
    EXPECT_EQ(mTray->requests().size(), 1u);

    std::string name;
    unsigned long state = 0;
    unsigned long protocol = 0;
    PcscClient::Bytes atr;
    ASSERT_EQ(client->status(name, state, protocol, atr), PcscClient::kSuccess);
    EXPECT_EQ(name, kReader);
    EXPECT_EQ(atr, mCard->atr()) << "the card's own answer-to-reset";
    EXPECT_FALSE(atr.empty());

    // GET CHALLENGE (no data), then commands with 5, 255, 300 and 4,096 data
    // bytes: the short form, its longest, and the extended form.
    expectRelayed({0x00, 0x84, 0x00, 0x00, 0x08});
    for (std::size_t n : {5u, 255u, 300u, 4096u})
        expectRelayed(PcscClient::commandWithData(n));
    EXPECT_EQ(client->disconnect(PcscClient::kUnpowerCard), PcscClient::kSuccess);
}

TEST_F(EndToEndTest, TheCardLeavesAndReturnsWithTheToken)
{
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(5));

    mToken->peripheral().leaveRange();
    PcscClient::ReaderState state;
    ASSERT_EQ(client->waitForState(kReader, PcscClient::kStateEmpty, kFindMs, state), PcscClient::kSuccess)
        << logs();
    PcscClient::Bytes response;
    EXPECT_NE(client->transmit(PcscClient::commandWithData(5), response), PcscClient::kSuccess);
    client->disconnect(PcscClient::kLeaveCard);

    mToken->peripheral().enterRange();
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(300));
}

TEST_F(EndToEndTest, PcscdEndsNormallyOnSigtermWithTheCardPowered)
{
    // SIGTERM makes pcscd exit at once, with the driver loaded and the card
    // powered and not closed: the exit must not crash it.
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(5));
    EXPECT_EQ(mPcscd->stop(SIGTERM), "") << logs();
}

TEST_F(EndToEndTest, ATransmitFailsCleanlyWhenTheTokenLeavesDuringIt)
{
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(5));

    // The token leaves range when the transmit command reaches it, before it
    // answers: the client gets an error, in bounded time.
    mToken->leaveRangeOnCommand(trevalk::Simulator::token::kTransmit);
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  PcscClient::Bytes response;
                                  return client->transmit(PcscClient::commandWithData(255), response);
                              });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the transmit hangs";
    EXPECT_NE(pending.get(), PcscClient::kSuccess);
    mToken->leaveRangeOnCommand(std::nullopt);

    // The reader is usable afterwards: the token returns, a new connection
    // carries APDUs again.
    PcscClient::ReaderState state;
    ASSERT_EQ(client->waitForState(kReader, PcscClient::kStateEmpty, kFindMs, state), PcscClient::kSuccess)
        << logs();
    client->disconnect(PcscClient::kLeaveCard);
    mToken->peripheral().enterRange();
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(4096));
}

TEST_F(EndToEndTest, ATransmitWhoseLinkDropsForAMomentFailsAndTheCardWorksAfter)
{
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(5));

    // The token takes the transmit command and leaves range before it
    // answers, and is back 150 ms later, well within the driver's scan cycle:
    // the answer never comes, and the client hears so at once.
    PcscClient::ReaderState before;
    ASSERT_EQ(client->getStatusChange(kReader, PcscClient::kStateUnaware, 0, before), PcscClient::kSuccess);
    mToken->dropOutOnNextCommand(trevalk::Simulator::token::kTransmit, std::chrono::milliseconds(150));
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  PcscClient::Bytes response;
                                  return client->transmit(PcscClient::commandWithData(255), response);
                              });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the transmit hangs\n"
                                                                                    << logs();
    EXPECT_NE(pending.get(), PcscClient::kSuccess);

    // The driver reports the loss as the card leaving and coming back: two
    // more card events of the reader (pcscd counts them in the upper 16 bits
    // of the event state). Then a new connection carries APDUs.
    const auto events = [](const PcscClient::ReaderState& state) { return state.eventState >> 16; };
    PcscClient::ReaderState after;
    EXPECT_TRUE(trevalk::test::waitFor(
        [&]
        {
            return client->getStatusChange(kReader, PcscClient::kStateUnaware, 0, after) ==
                       PcscClient::kSuccess &&
                   events(after) >= events(before) + 2 && (after.eventState & PcscClient::kStatePresent);
        },
        std::chrono::seconds(10)))
        << logs();
    client->disconnect(PcscClient::kLeaveCard);
    connectWhenPresent();
    expectRelayed(PcscClient::commandWithData(300));
}

TEST_F(EndToEndTest, AClientThatUnpowersTheCardLeavesItPresentForTheOthers)
{
    connectWhenPresent();
    const PcscClient::Bytes getChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

    // Client B connects and disconnects with SCARD_UNPOWER_CARD every 20 ms
    // (150 rounds, about 3 s) while client A sends GET CHALLENGE without a
    // pause and, after every error (pcscd reports each power-down to A as a
    // reset), disconnects and connects again, which powers the card up.
    // Whatever reaches either of them, it is never that there is no card.
    // (A does not use SCardReconnect: pcscd lets one that overlaps B's
    // power-down leave its own record saying the card is powered, and then
    // refuses connections as "card unpowered" until its idle power-off, with
    // any reader driver.)
    std::atomic<bool> stormOver{false};
    std::atomic<int> unpowered{0};
    std::atomic<int> noCardForB{0};
    std::thread b(
        [&]
        {
            PcscClient other;
            for (int round = 0; round < 150; ++round)
            {
                unsigned long protocol = 0;
                const long result = other.connect(kReader, PcscClient::kProtocolT1, protocol);
                if (result == PcscClient::kSuccess &&
                    other.disconnect(PcscClient::kUnpowerCard) == PcscClient::kSuccess)
                    ++unpowered;
                if (result == PcscClient::kNoSmartcard || result == PcscClient::kRemovedCard)
                    ++noCardForB;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stormOver = true;
        });
    int answered = 0;
    int noCardForA = 0;
    const auto noCard = [](long result)
    { return result == PcscClient::kNoSmartcard || result == PcscClient::kRemovedCard; };
    while (!stormOver)
    {
        PcscClient::Bytes response;
        const long result = client->transmit(getChallenge, response);
        if (result == PcscClient::kSuccess)
        {
            ++answered;
            continue;
        }
        client->disconnect(PcscClient::kLeaveCard);
        unsigned long protocol = 0;
        const long again = client->connect(kReader, PcscClient::kProtocolT1, protocol);
        noCardForA += noCard(result) + noCard(again);
    }
    b.join();
    EXPECT_GT(unpowered, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(noCardForA, 0);
    EXPECT_EQ(noCardForB, 0);

    // The token never left: the reader shows a card all along.
    client->disconnect(PcscClient::kLeaveCard);
    PcscClient::ReaderState state;
    ASSERT_EQ(client->getStatusChange(kReader, PcscClient::kStateUnaware, 0, state), PcscClient::kSuccess);
    EXPECT_TRUE(state.eventState & PcscClient::kStatePresent)
        << trevalk::test::hexFromNumber(state.eventState, 1, trevalk::test::HexCase::Lower);
    EXPECT_FALSE(state.eventState & PcscClient::kStateEmpty)
        << trevalk::test::hexFromNumber(state.eventState, 1, trevalk::test::HexCase::Lower);

    // A's next connection powers the card and carries APDUs.
    unsigned long protocol = 0;
    ASSERT_EQ(client->connect(kReader, PcscClient::kProtocolT1, protocol), PcscClient::kSuccess) << logs();
    expectRelayed(getChallenge);
}

TEST_F(EndToEndOnBuiltInCardTest, AnotherClientsAnswerToResetQueryLeavesTheCardAsItWas)
{
    // Client A selects file 0101; client B asks for the answer-to-reset; A
    // reads the file it selected: the card's state is A's all along.
    connectWhenPresent();
    PcscClient::Bytes response;
    ASSERT_EQ(client->transmit({0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}, response), PcscClient::kSuccess);
    EXPECT_EQ(response, (PcscClient::Bytes{0x90, 0x00}));

    PcscClient other;
    unsigned long protocol = 0;
    ASSERT_EQ(other.connect(kReader, PcscClient::kProtocolT1, protocol), PcscClient::kSuccess) << logs();
    PcscClient::Bytes atr;
    ASSERT_EQ(other.getAttrib(PcscClient::kAttrAtrString, atr), PcscClient::kSuccess) << logs();
    EXPECT_EQ(atr, trevalk::Simulator::BuiltInCard::kAtr);

    // READ BINARY of 8 bytes at offset 0: 00 01 ... 07, 90 00.
    ASSERT_EQ(client->transmit({0x00, 0xB0, 0x00, 0x00, 0x08}, response), PcscClient::kSuccess);
    EXPECT_EQ(response, (PcscClient::Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x90, 0x00}));
}

TEST_F(EndToEndOnBuiltInCardTest, AReplyThatLosesAChunkFailsAndTheNextTransmitWorks)
{
    connectWhenPresent();
    // GET CHALLENGE of 256 bytes: a reply of two chunks. Chunk 0 lost: chunk
    // 1 is refused when it comes. Chunk 1 lost: the rest of the reply is
    // waited for five seconds.
    const PcscClient::Bytes getChallenge = {0x00, 0x84, 0x00, 0x00, 0x00};
    for (const auto& lost :
         {std::make_pair(0u, std::chrono::seconds(2)), std::make_pair(1u, std::chrono::seconds(8))})
    {
        SCOPED_TRACE(lost.first);
        mToken->firmware().dropChunkOfNextReply(lost.first);
        auto pending = std::async(std::launch::async,
                                  [&]
                                  {
                                      PcscClient::Bytes response;
                                      return client->transmit(getChallenge, response);
                                  });
        ASSERT_EQ(pending.wait_for(lost.second), std::future_status::ready) << "the transmit hangs\n"
                                                                            << logs();
        EXPECT_NE(pending.get(), PcscClient::kSuccess);

        PcscClient::Bytes response;
        ASSERT_EQ(client->transmit(getChallenge, response), PcscClient::kSuccess) << logs();
        ASSERT_EQ(response.size(), 258u);
        EXPECT_EQ(PcscClient::Bytes(response.end() - 2, response.end()), (PcscClient::Bytes{0x90, 0x00}));
    }
}
} // namespace
