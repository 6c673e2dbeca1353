// The IFD handler (libtrevalk_ifd.so) loaded as pcscd loads it, running the
// driver library itself over a simulated token on a private bus; registry,
// key store and pipe are private to each test.
#include "PrivateDriverSetting.h"

#include "BuiltInCard.h"
#include "IfdHandlerClient.h"
#include "TokenSimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

using DriverTest::kTokenWait;
using trevalk::Simulator::BuiltInCard;
using trevalk::test::IfdHandlerClient;

namespace
{
class IfdHandlerOnDriverLibraryTest : public ::testing::Test, protected DriverTest::PrivateDriverSetting
{
protected:
    IfdHandlerOnDriverLibraryTest()
    {
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_DRIVER_LIBRARY_PATH, 1);
        startTokenWithStoredKey();
    }

    ~IfdHandlerOnDriverLibraryTest() override { ::unsetenv("TREVALK_DRIVER_LIBRARY"); }

    /// Polls the card's presence as pcscd does until the driver reports it.
    bool waitForCard(IfdHandlerClient& handler)
    {
        return BleTest::waitFor([&] { return handler.presence() == IfdHandlerClient::kIccPresent; },
                                kTokenWait);
    }
};
} // namespace

TEST_F(IfdHandlerOnDriverLibraryTest, AChannelCreatedAgainAfterAFailedPowerUpPowersTheCard)
{
    // pcscd closes the reader's channel and creates it again without ending;
    // the driver library stays loaded in between.
    IfdHandlerClient handler(TREVALK_IFD_HANDLER);
    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen";
    IfdHandlerClient::Bytes atr;
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);

    // The card answers the next power-up with an error.
    token->firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn,
                                      trevalk::Simulator::token::kSmartcardError);
    EXPECT_EQ(IfdHandlerClient::kCommunicationError, handler.powerUp(atr));
    token->firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn, std::nullopt);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());

    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen again";
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());
}

namespace
{
// SELECT of the master file, which the built-in card answers 90 00.
const IfdHandlerClient::Bytes kSelectMasterFile{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
const IfdHandlerClient::Bytes kOk{0x90, 0x00};

/// The token as a process of its own (trevalk-token-sim), which the test
/// stops and continues as a whole: a peripheral that hangs, its socket still
/// there and listening. Requests wait attTimeoutMs (3 s) for the token's
/// answers.
class IfdHandlerOverATokenThatHangsTest : public ::testing::Test, protected DriverTest::PrivateDriverSetting
{
protected:
    explicit IfdHandlerOverATokenThatHangsTest(const char* attTimeoutMs = "3000")
    {
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_DRIVER_LIBRARY_PATH, 1);
        ::setenv("TREVALK_BLE_ATT_TIMEOUT_MS", attTimeoutMs, 1);
        // The token knows the stored key already: no user is asked.
        trevalk::Smartcard::NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(DriverTest::kStoredKey);
        const std::string keyFile = tokenFiles.path() + "/link.key";
        std::ofstream(keyFile) << DriverTest::kStoredKey << "\n";
        process = std::make_unique<trevalk::test::TokenSimProcess>(
            TREVALK_TOKEN_SIM,
            std::vector<std::string>{"--bus-dir", bus.path(), "--address", options.address, "--name",
                                     options.settings.bleName, "--key-file", keyFile});
    }

    ~IfdHandlerOverATokenThatHangsTest() override { ::unsetenv("TREVALK_DRIVER_LIBRARY"); }

    bool waitForCard(IfdHandlerClient& handler)
    {
        return BleTest::waitFor([&] { return handler.presence() == IfdHandlerClient::kIccPresent; },
                                kTokenWait);
    }

    /// Creates the channel and, once the token is seen, powers the card
    /// (atr: its answer-to-reset) and has it answer a command.
    void openWithTheCardPowered(IfdHandlerClient& handler, IfdHandlerClient::Bytes& atr)
    {
        ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
        ASSERT_TRUE(waitForCard(handler)) << "the token is not seen";
        ASSERT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
        IfdHandlerClient::Bytes response;
        ASSERT_EQ(IfdHandlerClient::kSuccess, handler.transmit(kSelectMasterFile, response));
        EXPECT_EQ(kOk, response);
    }

    BleTest::TempDirectory tokenFiles;
    std::unique_ptr<trevalk::test::TokenSimProcess> process;
};

/// Continues the token when it goes, so that the calls of a test that
/// failed its bound end before the test's futures wait for them.
class ContinuesTheToken
{
public:
    explicit ContinuesTheToken(trevalk::test::TokenSimProcess& process) : mProcess(process) {}
    ~ContinuesTheToken() { mProcess.signal(SIGCONT); }
    ContinuesTheToken(const ContinuesTheToken&) = delete;
    ContinuesTheToken& operator=(const ContinuesTheToken&) = delete;

private:
    trevalk::test::TokenSimProcess& mProcess;
};

} // namespace

TEST_F(IfdHandlerOverATokenThatHangsTest, EachCallReturnsWithinItsBoundAndTheCardWorksOnceTheTokenGoesOn)
{
    using Clock = std::chrono::steady_clock;
    IfdHandlerClient handler(TREVALK_IFD_HANDLER);
    IfdHandlerClient::Bytes atr, response;
    ASSERT_NO_FATAL_FAILURE(openWithTheCardPowered(handler, atr));

    // The token hangs, and its listen queue is full, as the scans' probes
    // and the driver's attempts to connect fill it after a while: each call
    // into the hang ends, with an error, within its bound (a request: the
    // ATT time-out for each link that the driver tries and for its answer;
    // the close: its 10 s), whatever the others do.
    ASSERT_TRUE(process->stop()) << "the token did not stop";
    const BleTest::ListenQueueFiller queued(bus.path() + "/" + options.address + "/att.sock");
    ASSERT_TRUE(queued.full());
    const struct
    {
        const char* name;
        std::chrono::seconds bound;
        std::function<long()> call;
    } calls[] = {
        {"a transmit", std::chrono::seconds(20),
         [&] { return handler.transmit(kSelectMasterFile, response); }},
        {"a power-up", std::chrono::seconds(20), [&] { return handler.powerUp(atr); }},
        {"a power-down", std::chrono::seconds(20), [&] { return handler.powerDown(); }},
        {"the close", std::chrono::seconds(12), [&] { return handler.closeChannel(); }},
    };
    std::future<long> results[sizeof calls / sizeof calls[0]];
    const ContinuesTheToken release(*process);
    for (std::size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i)
    {
        SCOPED_TRACE(calls[i].name);
        const auto start = Clock::now();
        results[i] = std::async(std::launch::async, calls[i].call);
        ASSERT_EQ(std::future_status::ready, results[i].wait_for(calls[i].bound));
        std::cout << calls[i].name << " returned " << results[i].get() << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                  << " ms" << std::endl;
    }

    // The token goes on: the card works again, on a channel created anew.
    process->signal(SIGCONT);
    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen again";
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.transmit(kSelectMasterFile, response));
    EXPECT_EQ(kOk, response);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());
}

namespace
{
/// What the driver is doing when the token hangs and the channel is closed:
/// nothing (the card powered), or a transmit that waits for the token.
struct Hang
{
    const char* name;
    bool transmitInFlight;
};

void PrintTo(const Hang& hang, std::ostream* out)
{
    *out << hang.name;
}

/// The token hangs for longer than the close waits: requests wait 20 s for
/// its answers, and the close gives up after 10 s with the driver's teardown
/// still waiting for the token.
class TokenHangsLongerThanTheCloseTest : public IfdHandlerOverATokenThatHangsTest
{
protected:
    TokenHangsLongerThanTheCloseTest() : IfdHandlerOverATokenThatHangsTest("20000") {}
};

class ChannelMadeAgainOverATokenThatHangsTest : public TokenHangsLongerThanTheCloseTest,
                                                public ::testing::WithParamInterface<Hang>
{
};

/// Runs call on a thread of its own; false when it did not return within
/// bound (the function then returns once the call has).
bool returnsWithin(std::chrono::seconds bound, const std::function<long()>& call, long& result)
{
    auto returned = std::async(std::launch::async, call);
    if (returned.wait_for(bound) != std::future_status::ready)
        return false;
    result = returned.get();
    return true;
}
} // namespace

TEST_P(ChannelMadeAgainOverATokenThatHangsTest, TheOldTeardownTakesNothingOfTheNewChannel)
{
    using Clock = std::chrono::steady_clock;
    IfdHandlerClient handler(TREVALK_IFD_HANDLER);
    IfdHandlerClient::Bytes atr, response;
    ASSERT_NO_FATAL_FAILURE(openWithTheCardPowered(handler, atr));

    std::future<long> transmitting, creating;
    const ContinuesTheToken release(*process);
    ASSERT_TRUE(process->stop()) << "the token did not stop";
    if (GetParam().transmitInFlight)
    {
        IfdHandlerClient::Bytes unanswered;
        transmitting = std::async(std::launch::async, [&handler, unanswered]() mutable
                                  { return handler.transmit(kSelectMasterFile, unanswered); });
        ASSERT_EQ(std::future_status::timeout, transmitting.wait_for(std::chrono::milliseconds(500)))
            << "the transmit waits for the token; it returned " << transmitting.get();
        // The transmit holds up no entry point in the handler: what the
        // handler keeps, and what the driver answers without the card.
        long result = 0;
        IfdHandlerClient::Bytes kept, vendor;
        ASSERT_TRUE(returnsWithin(
            std::chrono::seconds(2), [&] { return handler.capability(IfdHandlerClient::kTagAtr, kept); },
            result))
            << "the kept answer-to-reset waits for the transmit";
        EXPECT_EQ(IfdHandlerClient::kSuccess, result);
        EXPECT_EQ(atr, kept);
        ASSERT_TRUE(returnsWithin(
            std::chrono::seconds(2),
            [&] { return handler.capability(IfdHandlerClient::kAttributeVendorName, vendor); }, result))
            << "a reader attribute waits for the transmit";
        EXPECT_EQ(IfdHandlerClient::kSuccess, result);
        EXPECT_EQ(std::string("trevalk"), std::string(vendor.begin(), vendor.end()).c_str());
    }

    // The close keeps its bound; the driver's teardown goes on waiting for
    // the token.
    const auto start = Clock::now();
    long closed = 0;
    ASSERT_TRUE(returnsWithin(
        std::chrono::seconds(12), [&] { return handler.closeChannel(); }, closed))
        << "the close waits for the driver";
    EXPECT_EQ(IfdHandlerClient::kCommunicationError, closed);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(10));

    // A channel created now starts once that teardown has ended, which it
    // does when the token goes on.
    creating = std::async(std::launch::async, [&] { return handler.createChannel(); });
    EXPECT_EQ(std::future_status::timeout, creating.wait_for(std::chrono::seconds(1)))
        << "the create does not wait for the old teardown";
    process->signal(SIGCONT);
    ASSERT_EQ(std::future_status::ready, creating.wait_for(std::chrono::seconds(10)));
    ASSERT_EQ(IfdHandlerClient::kSuccess, creating.get());
    if (transmitting.valid())
    {
        ASSERT_EQ(std::future_status::ready, transmitting.wait_for(std::chrono::seconds(5)));
        std::cout << "the transmit in flight returned " << transmitting.get() << std::endl;
    }

    // The new channel's card stays in its reader, and works.
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen again";
    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);
    for (int reading = 0; reading < 24; ++reading)
    {
        SCOPED_TRACE(reading);
        ASSERT_EQ(IfdHandlerClient::kIccPresent, handler.presence()) << "the card left the new channel";
        ASSERT_EQ(IfdHandlerClient::kSuccess, handler.transmit(kSelectMasterFile, response));
        EXPECT_EQ(kOk, response);
        if (reading % 8 == 7)
        {
            ASSERT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
            EXPECT_EQ(BuiltInCard::kAtr, atr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());
}

INSTANTIATE_TEST_SUITE_P(WhenTheTokenHangs, ChannelMadeAgainOverATokenThatHangsTest,
                         ::testing::Values(Hang{"WithTheCardPowered", false},
                                           Hang{"WithATransmitInFlight", true}),
                         [](const ::testing::TestParamInfo<Hang>& info) { return info.param.name; });

TEST_F(TokenHangsLongerThanTheCloseTest, AHostThatEndsRightAfterACloseThatGaveUpExitsCleanly)
{
    // As pcscd does on SIGINT: it closes the reader, the close gives up at
    // its bound with the driver's teardown still waiting for the token, and
    // the process exits. The host is a child of the test, forked before any
    // thread runs; the token stays stopped until the test ends it.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            IfdHandlerClient handler(TREVALK_IFD_HANDLER);
            IfdHandlerClient::Bytes atr;
            if (handler.createChannel() != IfdHandlerClient::kSuccess || !waitForCard(handler) ||
                handler.powerUp(atr) != IfdHandlerClient::kSuccess)
                std::exit(2);
            if (!process->stop())
                std::exit(4);
            std::exit(handler.closeChannel() == IfdHandlerClient::kCommunicationError ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
