/*
 * Tests the InternalReader singleton over a FakeWQToken that the fixture's installToken puts in
 * the token manager. Each test drives connect, transceive, reset, getSlotStatus, disconnect or
 * release, then compares the reader's answers with the commands the fake recorded; take() returns
 * that record and empties it. The fixture clears the forced answer-to-reset on entry and
 * disconnects a connection that is still open on exit. Refusals and failing token steps are
 * checked for the exception, the single log line and the state left behind, and a threaded test
 * counts overlapping transmits.
 */
#include "InternalReader.h"

#include "Configurator.h"

#include "FakeWQToken.h"
#include "LogCapture.h"

#include <trevalk/Exception.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixReaderConfig;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::Smartcard::Vantix::IWQToken;
using trevalk::test::Commands;
using trevalk::test::hexFromBytes;
using trevalk::test::LogCapture;
using trevalk::windows::pcsc::Configurator;
using trevalk::windows::pcsc::InternalReader;

namespace
{
// A fresh VantixReaderConfig for each connect, the type connect accepts; nullptr is refused in the
// refusal test.
Poco::SharedPtr<VantixReaderConfig> activeConfig()
{
    return new VantixReaderConfig(1);
}

// The fake records this command as "transmit 00 A4 04 00 02 3F 00" and answers it with
// token.response, whose default is "90 00", as the concurrency test's count of 40 relies on.
CommandApdu selectCommand()
{
    static const unsigned char bytes[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    return CommandApdu(bytes, sizeof bytes);
}

// The internal reader over a fake token in the token manager; each test runs
// in a process of its own, so the reader starts idle.
class InternalReaderTest : public trevalk::test::ReaderTest
{
protected:
    // Clears the Configurator singleton's forced answer, so the card's own answer is returned
    // unless a test sets one.
    InternalReaderTest() : reader(InternalReader::instance()) { Configurator::instance().setForcedAtr(""); }
    ~InternalReaderTest() override
    {
        // Guarded because disconnect on an idle reader throws "not connected", as the refusal test
        // shows.
        if (reader->isConnected())
            reader->disconnect();
    }

    InternalReader* reader;
};

// Expects call to throw trevalk::Exception with message and the refusal's
// error line to have been logged once.
template <class Call> void expectRefused(Call call, const std::string& message)
{
    // Captured inside the helper, so the count of 1 covers only the lines logged by this call.
    LogCapture capture;
    try
    {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    }
    catch (const trevalk::Exception& error)
    {
        EXPECT_EQ(message, std::string(error.what()));
    }
    EXPECT_EQ(1u, capture.count("Exception: " + message));
    // The captured record holding the message must also contain "Error".
    EXPECT_NE(std::string::npos, trevalk::test::recordWith(capture, "Exception: " + message).find("Error"));
}
} // namespace

TEST_F(InternalReaderTest, ConnectTransceiveResetDisconnect)
{
    auto& token = installToken();
    EXPECT_EQ(InternalReader::instance(), reader);
    EXPECT_FALSE(reader->isConnected());

    // "3B 80 01 81" is the fake's default answer; connect returns the answer of its last power-up.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->connect(activeConfig()).serialize()));
    EXPECT_TRUE(reader->isConnected());
    EXPECT_EQ(Commands({"power on", "power off", "power on"}), token.take());
    // While connected the slot status is the answer of the connection's
    // power-up; the token is not asked (a power-on would reset the card).
    token.atr = trevalk::test::bytesFromHex("3B 00");
    // token.atr was changed to "3B 00", yet the connect's stored answer is returned, and the empty
    // take() shows nothing was sent.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));
    EXPECT_TRUE(token.take().empty());

    token.response = trevalk::test::bytesFromHex("6F 00 90 00");
    EXPECT_EQ("6F 00 90 00", hexFromBytes(reader->transceive(selectCommand()).serialize()));
    EXPECT_EQ(Commands({"transmit 00 A4 04 00 02 3F 00"}), token.take());

    token.atr = trevalk::test::bytesFromHex("3B 02 14 50");
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->reset().serialize()));
    // A reset is a power off followed by a power on; the new answer replaces the stored one, so
    // the next slot status returns it without asking the token.
    EXPECT_EQ(Commands({"power off", "power on"}), token.take());
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));
    EXPECT_TRUE(token.take().empty());

    reader->disconnect();
    EXPECT_FALSE(reader->isConnected());
    // Only the first closing command is fixed; the release test shows that a connection that is
    // closed and then destroyed sends a second power off.
    const Commands closing = token.take();
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ("power off", closing.front());
    // Reader and connection are gone.
    EXPECT_THROW(reader->getSlotStatus(), Poco::NullPointerException);
}

TEST_F(InternalReaderTest, TheSlotStatusAsksTheTokenOnlyWithoutAnOpenConnection)
{
    auto& token = installToken();
    reader->connect(activeConfig());

    // A power-up whose answer does not parse leaves the connection open and
    // no answer to give: no card, and still nothing sent.
    token.atr = trevalk::test::bytesFromHex("3B 02 14");
    // Three bytes that do not parse as an answer: the reset throws but keeps the connection open
    // with no answer stored.
    EXPECT_ANY_THROW(reader->reset());
    EXPECT_TRUE(reader->isConnected());
    // take() drains the reset's commands so the next check sees only what getSlotStatus sends.
    token.take();
    // No stored answer while connected gives NO_CARD, still without a power-on.
    EXPECT_EQ(SmartcardReader::SlotStatus::NO_CARD, reader->getSlotStatus().getCardState());
    EXPECT_TRUE(token.take().empty());

    // A reset whose power-on fails leaves the connection closed: the reader
    // asks the token, as it does without a connection.
    token.atr = trevalk::test::bytesFromHex("3B 02 14 50");
    // failNext makes the reset's power on throw after its power off, so the connection ends up
    // closed.
    token.failNext("power on", IWQToken::Exception("Smart-card error", 2));
    EXPECT_THROW(reader->reset(), trevalk::Exception);
    EXPECT_FALSE(reader->isConnected());
    token.take();
    // With no connection, getSlotStatus powers the card on itself, which is the single "power on"
    // expected next.
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));
    EXPECT_EQ(Commands({"power on"}), token.take());

    // The next connection keeps the answer of its own power-up.
    token.atr = trevalk::test::bytesFromHex("3B 80 01 81");
    // Reconnecting stores this power-up's answer again, so the slot status stops asking the token.
    reader->connect(activeConfig());
    token.take();
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));
    EXPECT_TRUE(token.take().empty());
}

TEST_F(InternalReaderTest, RefusalsAreLoggedAndLeaveTheStateAsItWas)
{
    auto& token = installToken();
    // On an idle reader, disconnect, reset and transceive are refused with "not connected", and
    // nothing reaches the token.
    expectRefused([&] { reader->disconnect(); }, "not connected");
    expectRefused([&] { reader->reset(); }, "not connected");
    expectRefused([&] { reader->transceive(selectCommand()); }, "not connected");
    EXPECT_TRUE(token.take().empty());

    reader->connect(activeConfig());
    token.take();
    // A second connect is refused with "already connected"; the open connection and the token are
    // left as they were.
    expectRefused([&] { reader->connect(activeConfig()); }, "already connected");
    EXPECT_TRUE(reader->isConnected());
    EXPECT_TRUE(token.take().empty());

    reader->disconnect();
    expectRefused([&] { reader->disconnect(); }, "not connected");

    LogCapture capture;
    // nullptr is not a VantixReaderConfig, so connect throws InvalidParameterException, and its
    // log line carries the exception's type name.
    EXPECT_THROW(reader->connect(nullptr), trevalk::InvalidParameterException);
    EXPECT_TRUE(capture.contains("trevalk::InvalidParameterException: unexpected reader configuration type"));
    EXPECT_FALSE(reader->isConnected());
}

TEST_F(InternalReaderTest, AFailedConnectionStepIsLoggedOnceAndRethrownAndKeepsNoReader)
{
    auto& token = installToken();
    // connect's first step, a power on, fails; connect logs one "connect to smartcard failed" line
    // quoting the message, rethrows and sends nothing more.
    token.failNext("power on", IWQToken::Exception("Smart-card error", 2));
    LogCapture capture;
    EXPECT_THROW(reader->connect(activeConfig()), trevalk::Exception);
    EXPECT_EQ(1u, capture.count("connect to smartcard failed (trevalk::Exception: 'Smart-card error')"));
    EXPECT_FALSE(reader->isConnected());
    EXPECT_EQ(Commands({"power on"}), token.take());
    // The new reader is gone again, and with it its hold on the token.
    EXPECT_THROW(reader->getSlotStatus(), Poco::NullPointerException);
    // held only watches the token; after the manager drops its copy, expiry shows that no reader
    // object kept a reference.
    const std::weak_ptr<IWQToken> held = manager().getToken();
    manager().setToken(nullptr);
    EXPECT_TRUE(held.expired()) << "the reader still holds the token";

    // The next connect starts over.
    installToken();
    // The forced answer is given here without spaces and comes back spaced, so it is read as hex
    // with or without separators.
    Configurator::instance().setForcedAtr("3B021450");
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->connect(activeConfig()).serialize()));
    EXPECT_TRUE(reader->isConnected());
}

TEST_F(InternalReaderTest, ReleaseLetsGoOfTheTokenInEveryState)
{
    struct State
    {
        const char* name;
        std::function<void(trevalk::test::FakeWQToken::Record&)> enter;
        /// What the token receives from the release.
        Commands sent;
    };
    const IWQToken::Exception failure("Smart-card error", 2);
    // Each state starts on a fresh token. sent is what release sends: nothing when idle, two power
    // offs for an open connection even if its close fails, and one when a failed reset has already
    // closed it.
    const State states[] = {
        {"idle", [](trevalk::test::FakeWQToken::Record&) {}, {}},
        {"connected",
         [&](trevalk::test::FakeWQToken::Record&) { reader->connect(activeConfig()); },
         // Closed, then destroyed.
         {"power off", "power off"}},
        {"a connection that fails to close",
         [&](trevalk::test::FakeWQToken::Record& token)
         {
             reader->connect(activeConfig());
             token.failNext("power off", failure);
         },
         {"power off", "power off"}},
        {"a connection closed by a reset whose power-on failed",
         [&](trevalk::test::FakeWQToken::Record& token)
         {
             reader->connect(activeConfig());
             token.failNext("power on", failure);
             EXPECT_THROW(reader->reset(), trevalk::Exception);
         },
         // Destroyed.
         {"power off"}},
    };
    for (const State& state : states)
    {
        SCOPED_TRACE(state.name);
        auto& token = installToken();
        state.enter(token);
        // Drains the commands of entering the state, so only release's commands are compared.
        token.take();
        // Once the manager has let go of the token, only the reader's
        // objects can still hold it.
        const std::weak_ptr<IWQToken> held = manager().getToken();
        manager().setToken(nullptr);
        reader->release();
        EXPECT_TRUE(held.expired()) << "the reader still holds the token";
        EXPECT_EQ(state.sent, token.take());
        EXPECT_FALSE(reader->isConnected());
        // After release the reader object itself is gone, not just the connection.
        EXPECT_THROW(reader->getSlotStatus(), Poco::NullPointerException);
    }

    // A released reader connects as a new one.
    installToken();
    // Once released, the reader starts idle and connects with the card's default answer.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->connect(activeConfig()).serialize()));
    EXPECT_TRUE(reader->isConnected());
}

TEST_F(InternalReaderTest, TheForcedAnswerToResetReplacesTheCardsOwn)
{
    auto& token = installToken();
    // The forced value replaces the card's answer in connect, reset and the slot status alike.
    Configurator::instance().setForcedAtr("3B 02 14 50");
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->connect(activeConfig()).serialize()));
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->reset().serialize()));
    EXPECT_EQ("3B 02 14 50", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));

    // Read afresh on every call.
    Configurator::instance().setForcedAtr("");
    // After the forced value is cleared, the next reset returns the card's own answer without
    // reconnecting, so the forced value is not cached.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->reset().serialize()));
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->getSlotStatus().getAtr().serialize()));

    // A value that does not parse fails the call; the connection stays open.
    Configurator::instance().setForcedAtr("3B0214");
    // An unparsable forced answer fails the reset, but the connection stays open.
    EXPECT_ANY_THROW(reader->reset());
    EXPECT_TRUE(reader->isConnected());
    reader->disconnect();
    EXPECT_ANY_THROW(reader->connect(activeConfig()));
    EXPECT_TRUE(reader->isConnected());
    // Drains the record; the fixture's destructor then disconnects the connection that is still
    // open.
    token.take();
}

TEST_F(InternalReaderTest, AFailedCloseStillDropsConnectionAndReader)
{
    auto& token = installToken();
    reader->connect(activeConfig());
    // The close's power off throws; disconnect logs one "close of smartcard connection failed"
    // line and rethrows, yet drops both connection and reader, so the next connect needs no
    // cleanup.
    token.failNext("power off", IWQToken::Exception("Smart-card error", 2));
    LogCapture capture;
    EXPECT_THROW(reader->disconnect(), trevalk::Exception);
    EXPECT_EQ(1u,
              capture.count("close of smartcard connection failed (trevalk::Exception: 'Smart-card error')"));
    EXPECT_FALSE(reader->isConnected());
    EXPECT_THROW(reader->getSlotStatus(), Poco::NullPointerException);

    // The next cold reset connects.
    EXPECT_EQ("3B 80 01 81", hexFromBytes(reader->connect(activeConfig()).serialize()));
    EXPECT_TRUE(reader->isConnected());
}

TEST_F(InternalReaderTest, ConcurrentTransceivesAreSerialised)
{
    // A token whose transmit notes how many exchanges overlap.
    class SlowToken : public trevalk::test::FakeWQToken
    {
    public:
        SlowToken(std::shared_ptr<Record> record, std::atomic<int>& inside, std::atomic<int>& most)
            : FakeWQToken(std::move(record)), mInside(inside), mMost(most)
        {
        }
        void transmit(const trevalk::test::Bytes& command, trevalk::test::Bytes& response) override
        {
            // now is the number of transmits in progress, counting this one.
            const int now = ++mInside;
            int most = mMost;
            // Raises mMost to now unless a higher value is already there; compare_exchange_weak
            // reloads most when it fails and may fail spuriously, hence the loop.
            while (now > most && !mMost.compare_exchange_weak(most, now))
            {
            }
            // The 1 ms pause widens the window in which an unserialised second transmit would
            // overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            FakeWQToken::transmit(command, response);
            --mInside;
        }

    private:
        std::atomic<int>& mInside;
        std::atomic<int>& mMost;
    };
    std::atomic<int> inside(0);
    std::atomic<int> most(0);
    auto record = std::make_shared<trevalk::test::FakeWQToken::Record>();
    // record is shared with the fake's base, which logs commands into it as usual.
    manager().setToken(std::unique_ptr<IWQToken>(new SlowToken(record, inside, most)));
    reader->connect(activeConfig());

    std::vector<std::thread> threads;
    std::atomic<int> answered(0);
    // 4 threads of 10 transceives each should give 40 answers of "90 00"; a peak of 1 in most
    // shows that no two transmits ever overlapped.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10; ++i)
                    if (hexFromBytes(reader->transceive(selectCommand()).serialize()) == "90 00")
                        ++answered;
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(40, answered.load());
    EXPECT_EQ(1, most.load());
    reader->disconnect();
    // The token is dropped only after disconnect, which still needs it to power off.
    manager().setToken(nullptr);
}

TEST_F(InternalReaderTest, StandbyDetectorLines)
{
    LogCapture capture;
    reader->startStandbyDetector();
    reader->stopStandbyDetector();
    // Start and stop each log exactly one line, and the start line's record contains "Debug".
    EXPECT_EQ(1u, capture.count("start standby detector"));
    EXPECT_EQ(1u, capture.count("stop standby detector"));
    EXPECT_NE(std::string::npos, trevalk::test::recordWith(capture, "start standby detector").find("Debug"));
}
