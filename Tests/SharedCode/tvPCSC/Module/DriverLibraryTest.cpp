// The driver library itself (libtvPCSCKW7R.so), loaded and run by the
// framework host as the IFD handler runs it, against a simulated token on a
// private bus; registry, key store and pipe are private to each test.
#include "FrameworkHost.h"

#include "NCryptPersistentAES256Key.h"

#include "../Source/HostedDeviceSupport.h"
#include "BleTestSupport.h"
#include "BuiltInCard.h"
#include "NamedPipe.h"
#include "NamedPipeClientServer.h"
#include "PipeTestSupport.h"
#include "PrivateDriverSetting.h"
#include "Sanitizer.h"
#include "ScriptedTray.h"
#include "SimulatedToken.h"
#include "ThreadProbe.h"

#include "winsmcrd.h"
#include "winver.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using trevalk::platform::framework::FrameworkHost;
using trevalk::platform::framework::FrameworkHostSettings;
using trevalk::platform::framework::RequestCompletion;
using trevalk::platform::framework::RequestHandle;
using trevalk::Simulator::BuiltInCard;
using trevalk::Simulator::SimulatedToken;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::test::ScriptedTray;
using trevalk::test::threadCount;
using trevalk::test::word;

using DriverTest::kKey;
using DriverTest::kStoredKey;
using DriverTest::kTokenWait;

namespace
{
// {B33DFE9C-E3C9-4F1A-8758-C2A8F800748F}
const CLSID kDriverClass = {0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x8F}};
// The link key of the token's displayed key "123456" for its name "VTX-0001"
// (PBKDF2-HMAC-SHA256, worked out with Python's hashlib).
const std::string kDerivedFrom123456 = "356EA34E3A0E0F391BCCBBA88D1A76D8";
const std::vector<BYTE> kHeaderT1 = {2, 0, 0, 0, 8, 0, 0, 0};
const std::vector<BYTE> kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

std::vector<BYTE> withHeader(const std::vector<BYTE>& apdu)
{
    std::vector<BYTE> input = kHeaderT1;
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

/// One AES-128-CBC encryption of a block; whether it succeeded.
bool encryptOneBlock()
{
    const unsigned char key[16] = {};
    const unsigned char iv[16] = {};
    const unsigned char plain[16] = {};
    unsigned char out[32];
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const bool done = context != nullptr &&
                      EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                      EVP_EncryptUpdate(context, out, &length, plain, sizeof plain) == 1;
    EVP_CIPHER_CTX_free(context);
    return done;
}

/// Set in a child that exits while the driver's threads still run: the leak
/// checker of a sanitizer build cannot stop such threads safely, and the
/// child's exit is what the test looks at, not its memory.
bool skipLeakCheckAtExit = false;
} // namespace

extern "C" int __lsan_is_turned_off()
{
    return skipLeakCheckAtExit ? 1 : 0;
}

namespace
{
/// In a forked child: a started host over the driver library, never
/// destroyed; the child ends with status 10 when it does not start.
FrameworkHost* startHostInChild()
{
    FrameworkHostSettings settings;
    settings.driverLibrary = TREVALK_DRIVER_LIBRARY_PATH;
    settings.driverClass = kDriverClass;
    auto* running = new FrameworkHost(settings);
    if (running->start() != S_OK)
        ::_exit(10);
    return running;
}

/// Waits until the driver keeps the request (marked cancelable, not
/// completed): a presence request parked for a later change.
bool isParked(const RequestHandle& request)
{
    return BleTest::waitFor([&] { return request.isCancelable(); }) && !request.isCompleted();
}

/// Waits up to timeout for the child to end and kills it when it has not;
/// whether it ended by itself. Its wait status goes to status.
bool waitForChild(pid_t child, std::chrono::seconds timeout, int& status)
{
    if (BleTest::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeout))
        return true;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

class DriverLibraryTest : public ::testing::Test, protected DriverTest::PrivateDriverSetting
{
protected:
    ~DriverLibraryTest() override { host.reset(); }

    void startHost()
    {
        FrameworkHostSettings settings;
        settings.driverLibrary = TREVALK_DRIVER_LIBRARY_PATH;
        settings.driverClass = kDriverClass;
        settings.diagnostics = [this](const std::string& line)
        {
            std::lock_guard<std::mutex> guard(diagnosticsLock);
            diagnostics.push_back(line);
        };
        host = std::make_unique<FrameworkHost>(settings);
        ASSERT_EQ(S_OK, host->start());
    }

    /// Waits until the driver reports the card present.
    void waitForCard()
    {
        RequestHandle present = host->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        ASSERT_TRUE(present.waitFor(kTokenWait)) << "the token is not seen";
        EXPECT_EQ(S_OK, present.completion().status);
    }

    RequestCompletion send(ULONG code, std::vector<BYTE> input, SIZE_T outputLength)
    {
        return host->send(code, std::move(input), outputLength);
    }

    std::vector<std::string> hostDiagnostics()
    {
        std::lock_guard<std::mutex> guard(diagnosticsLock);
        return diagnostics;
    }

    /// Forks a child that has not yet used the crypto library itself: it
    /// loads the driver through the host, waits for the token's card, powers
    /// it with a cold reset, stops the host when teardown is set, and calls
    /// exit(0). The token runs here (beforeStart as for
    /// startTokenWithStoredKey). The child's wait status (the child is killed
    /// when it has not ended in time, which fails the test).
    int runChildThatPowersTheCardAndExits(bool teardown,
                                          const std::function<void(SimulatedToken&)>& beforeStart = nullptr)
    {
        const pid_t child = ::fork();
        if (child < 0)
        {
            ADD_FAILURE() << "fork failed";
            return 0;
        }
        if (child == 0)
        {
            FrameworkHost* running = startHostInChild();
            RequestHandle present = running->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            if (!present.waitFor(kTokenWait) || present.completion().status != S_OK)
                ::_exit(11);
            if (running->send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).output != BuiltInCard::kAtr)
                ::_exit(12);
            if (teardown)
                delete running;
            else
                skipLeakCheckAtExit = true;
            std::exit(0);
        }
        startTokenWithStoredKey(beforeStart);
        int status = 0;
        if (!waitForChild(child, kTokenWait + std::chrono::seconds(20), status))
            ADD_FAILURE() << "the child did not end";
        return status;
    }

    /// Whether the token received a power-off after its last power-on.
    bool poweredOffAfterTheLastPowerOn() const
    {
        bool off = false;
        for (const auto& command : token->firmware().seenCommands())
        {
            if (command.code == trevalk::Simulator::token::kPowerOn)
                off = false;
            else if (command.code == trevalk::Simulator::token::kPowerOff)
                off = true;
        }
        return off;
    }

    std::unique_ptr<FrameworkHost> host;
    std::mutex diagnosticsLock;
    std::vector<std::string> diagnostics;
};
} // namespace

TEST_F(DriverLibraryTest, KeyFromTheTrayCardPoweredAttributesAndTransmits)
{
    // The token refuses the stored key: the driver asks the tray program,
    // derives the link key from what the user typed and stores it.
    NCryptPersistentAES256Key stored(L"TVVANTIXSESSIONKEY");
    stored.store(std::string(32, 'O'));
    ScriptedTray tray(ScriptedTray::typed("123456"));
    token = std::make_unique<SimulatedToken>(options);
    token->start();
    startHost();
    EXPECT_TRUE(host->powerPolicyOwner());
    waitForCard();
    EXPECT_EQ(std::vector<std::string>{std::string("\x01tvVantix")}, tray.requests());
    EXPECT_EQ(kDerivedFrom123456, stored.load());
    EXPECT_EQ(word(SCARD_SWALLOWED), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);

    for (const ULONG reset : {ULONG(SCARD_COLD_RESET), ULONG(SCARD_WARM_RESET)})
    {
        const RequestCompletion power = send(IOCTL_SMARTCARD_POWER, word(reset), 64);
        EXPECT_EQ(S_OK, power.status) << reset;
        EXPECT_EQ(BuiltInCard::kAtr, power.output) << reset;
    }
    EXPECT_EQ(word(SCARD_SPECIFIC), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);
    EXPECT_EQ(BuiltInCard::kAtr, send(IOCTL_SMARTCARD_GET_ATTRIBUTE, word(SCARD_ATTR_ATR_STRING), 64).output);
    // "trevalk" and its terminator.
    EXPECT_EQ((std::vector<BYTE>{0x74, 0x72, 0x65, 0x76, 0x61, 0x6C, 0x6B, 0x00}),
              send(IOCTL_SMARTCARD_GET_ATTRIBUTE, word(SCARD_ATTR_VENDOR_NAME), 64).output);
    EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_SET_PROTOCOL, word(SCARD_PROTOCOL_T1), 4).status);

    // GET CHALLENGE of 8 bytes (a 5-byte APDU): the header, 8 bytes and 90 00.
    const RequestCompletion challenge = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 300);
    EXPECT_EQ(S_OK, challenge.status);
    ASSERT_EQ(8u + 8u + 2u, challenge.information);
    EXPECT_EQ(kHeaderT1, std::vector<BYTE>(challenge.output.begin(), challenge.output.begin() + 8));
    EXPECT_EQ((std::vector<BYTE>{0x90, 0x00}),
              std::vector<BYTE>(challenge.output.begin() + 16, challenge.output.begin() + 18));

    // 255 and 4,096 bytes of APDU with an instruction the card does not know: 6D 00.
    for (const std::size_t dataLength : {std::size_t(250), std::size_t(4089)})
    {
        const std::vector<BYTE> apdu = trevalk::test::unknownInstructionApdu(dataLength);
        const RequestCompletion unknown = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(apdu), 64);
        EXPECT_EQ(S_OK, unknown.status) << apdu.size();
        EXPECT_EQ(withHeader({0x6D, 0x00}), unknown.output) << apdu.size();
    }

    // Transmits from several threads at once, on the host's parallel queue.
    std::vector<RequestHandle> handles;
    for (int i = 0; i < 16; ++i)
        handles.push_back(host->submit(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 64));
    for (const RequestHandle& handle : handles)
    {
        ASSERT_TRUE(handle.waitFor(kTokenWait));
        const RequestCompletion done = handle.completion();
        EXPECT_EQ(S_OK, done.status);
        ASSERT_EQ(18u, done.information);
        EXPECT_EQ((std::vector<BYTE>{0x90, 0x00}),
                  std::vector<BYTE>(done.output.begin() + 16, done.output.begin() + 18));
    }
    host->stop();
    EXPECT_TRUE(hostDiagnostics().empty());

    // The driver's own log (at debug level) shows neither the typed text nor
    // the link key.
    std::ifstream in(registry.path() + "/driver.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, log.find("SessionKey :: from User Input")) << "the log was written";
    EXPECT_NE(std::string::npos, log.find("reason code: 0x1, ")) << "the process attach, in hex";
    for (const std::string& secret :
         {std::string("123456"), kDerivedFrom123456, std::string("31 32 33 34 35 36")})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(DriverLibraryTest, ForcedAtrIsThePowerAnswerWithTheConfiguredFallbackKey)
{
    // No tray program answers: after the pipe's wait (shortened here) the
    // detector takes the configured fallback key, which here is the token's
    // link key.
    PipeTest::ShortOpenRetries shortWait;
    registry.write(kKey, "FallbackSessionKey", kDerivedFrom123456);
    registry.write(kKey, "ForcedAtr", "3B021450");
    token = std::make_unique<SimulatedToken>(options);
    token->start();
    startHost();
    waitForCard();
    const std::vector<BYTE> forced = {0x3B, 0x02, 0x14, 0x50};
    for (const ULONG reset : {ULONG(SCARD_COLD_RESET), ULONG(SCARD_WARM_RESET)})
    {
        const RequestCompletion power = send(IOCTL_SMARTCARD_POWER, word(reset), 64);
        EXPECT_EQ(S_OK, power.status) << reset;
        EXPECT_EQ(forced, power.output) << reset;
    }
    EXPECT_EQ(forced, send(IOCTL_SMARTCARD_GET_ATTRIBUTE, word(SCARD_ATTR_ATR_STRING), 64).output);
    EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 64).status);
    host.reset();
}

TEST_F(DriverLibraryTest, TeardownEndsWhileTheTrayHasSentHalfAnAnswer)
{
    // The token refuses the stored key: the driver asks the tray, which
    // sends the first three bytes of its answer block and then nothing.
    NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(std::string(32, 'O'));
    trevalk::NamedPipe tray(trevalk::NamedPipeClientServer::PIPE_NAME, trevalk::NamedPipe::SERVER_MODE);
    token = std::make_unique<SimulatedToken>(options);
    token->start();
    startHost();
    ASSERT_TRUE(BleTest::waitFor(
        [&]
        {
            try
            {
                tray.waitForClient();
                return true;
            }
            catch (const trevalk::TimeoutException&)
            {
                return false;
            }
        },
        kTokenWait))
        << "the driver does not ask";
    std::string query;
    while (query.size() < 14)
    {
        try
        {
            query += tray.receive(64);
        }
        catch (const trevalk::TimeoutException&)
        {
            // The rest of the query is on its way.
        }
    }
    EXPECT_EQ(std::string("\x02\x09\x00\x00\x00\x01tvVantix", 14), query);
    // Each write returns once the driver has read it.
    tray.transmit(std::string("\x03", 1));
    tray.transmit(std::string("\x07\x00", 2));

    // The teardown (pcscd's, when it closes the reader) ends well before
    // pcscd's 10 seconds for it, with the query still unanswered.
    std::atomic<bool> stopped{false};
    std::thread teardown(
        [&]
        {
            host->stop();
            stopped = true;
        });
    EXPECT_TRUE(BleTest::waitFor([&] { return stopped.load(); }, std::chrono::seconds(8)))
        << "the teardown waits for the tray";
    // A teardown that still waits ends with the tray's end of the pipe.
    tray.disconnectClient();
    teardown.join();
}

TEST_F(DriverLibraryTest, PresenceRequestsFollowTheTokenAndAreCancelled)
{
    NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(kStoredKey);
    startHost();
    // Parked before the token exists; its arrival completes it.
    RequestHandle present = host->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    RequestHandle firstAbsent = host->submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_TRUE(firstAbsent.waitFor(kTokenWait)) << "no card: is-absent completes at once";
    EXPECT_EQ(S_OK, firstAbsent.completion().status);
    EXPECT_FALSE(present.isCompleted());
    token = std::make_unique<SimulatedToken>(options);
    token->firmware().setCurrentKey(kStoredKey);
    token->start();
    ASSERT_TRUE(present.waitFor(kTokenWait));
    EXPECT_EQ(S_OK, present.completion().status);

    // Parked while the token is there; its leaving completes it.
    RequestHandle absent = host->submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_TRUE(isParked(absent));
    token->peripheral().leaveRange();
    ASSERT_TRUE(absent.waitFor(kTokenWait));
    EXPECT_EQ(S_OK, absent.completion().status);
    EXPECT_EQ(word(SCARD_ABSENT), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);

    // Cancelled by the caller, and at the host's shutdown.
    RequestHandle cancelled = host->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(isParked(cancelled));
    cancelled.cancel();
    ASSERT_TRUE(cancelled.waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), cancelled.completion().status);
    RequestHandle atShutdown = host->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(isParked(atShutdown));
    host->stop();
    ASSERT_TRUE(atShutdown.isCompleted());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), atShutdown.completion().status);
    EXPECT_TRUE(hostDiagnostics().empty()) << "each request completed once, by the driver";
}

TEST_F(DriverLibraryTest, ATransmitWhoseLinkDropsForAMomentEndsAndTheNextOneWorks)
{
    startTokenWithStoredKey();
    startHost();
    waitForCard();
    ASSERT_EQ(S_OK, send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).status);
    // The token takes the transmit command and leaves range before it answers,
    // and is back 150 ms later: the answer never comes. The driver looks for
    // the token once a second; the rounds start at different moments of that.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(350 * round));
        token->dropOutOnNextCommand(trevalk::Simulator::token::kTransmit, std::chrono::milliseconds(150));
        RequestHandle transmit = host->submit(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 64);
        ASSERT_TRUE(transmit.waitFor(std::chrono::seconds(2))) << "the transmit still waits";
        EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, transmit.completion().status);

        // The reader answers again at once (the driver reports the loss and
        // the return as the card leaving and coming back), and the next
        // transmit goes over the link that is back.
        EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status);
        const RequestCompletion next = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 64);
        EXPECT_EQ(S_OK, next.status);
        ASSERT_EQ(18u, next.information);
    }
}

TEST_F(DriverLibraryTest, ATransmitOnALinkThatStaysUpWaitsForASlowCard)
{
    startTokenWithStoredKey();
    startHost();
    waitForCard();
    ASSERT_EQ(S_OK, send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).status);
    // The card takes 8 seconds, as a key generation may: the transmit has no
    // limit of its own, and nothing else of the link ends it.
    token->firmware().setCommandHook(
        [](const trevalk::Simulator::SeenCommand& command)
        {
            if (command.code == trevalk::Simulator::token::kTransmit)
                std::this_thread::sleep_for(std::chrono::seconds(8));
            return true;
        });
    const auto start = std::chrono::steady_clock::now();
    const RequestCompletion slow = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 64);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(S_OK, slow.status);
    EXPECT_EQ(18u, slow.information);
    token->firmware().setCommandHook(nullptr);
}

TEST_F(DriverLibraryTest, LoadsAndUnloadsWithNoThreadLeftBehind)
{
    // The last pass loads the driver again beside the token that the one
    // before it found and powered: the new driver finds it anew.
    for (const bool withToken : {false, true, true})
    {
        SCOPED_TRACE(withToken ? "a token in range" : "no token");
        if (withToken && !token)
            startTokenWithStoredKey();
        trevalk::test::startSanitizerThread();
        const std::size_t before = threadCount();
        startHost();
        if (withToken)
        {
            waitForCard();
            EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).status);
        }
        else
        {
            RequestHandle present = host->submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            EXPECT_TRUE(isParked(present)) << "no token, no card";
        }
        EXPECT_TRUE(BleTest::waitFor([&] { return threadCount() > before; }))
            << "the pool, the detector and the host's threads run";
        host.reset();
        EXPECT_TRUE(BleTest::waitFor([&] { return threadCount() == before; }, std::chrono::seconds(10)))
            << threadCount() << " threads, " << before << " before the load";
    }
}

namespace
{
void answerPowerOnWithAnError(SimulatedToken& token)
{
    token.firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn,
                                     trevalk::Simulator::token::kSmartcardError);
}

void answerPowerOnNormally(SimulatedToken& token)
{
    token.firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn, std::nullopt);
}

/// A power-up that fails while the card is there, and how the token is put
/// right again afterwards.
struct FailedPowerUp
{
    const char* name;
    /// A cold reset that succeeds first (the warm reset then fails).
    bool coldResetFirst;
    std::function<void(SimulatedToken&)> breakPowerUp;
    std::function<void(SimulatedToken&)> restore;
};

const FailedPowerUp kFailedPowerUps[] = {
    {"TheCardAnswersAnError", false, answerPowerOnWithAnError, answerPowerOnNormally},
    {"TheTokenLeavesDuringIt", false,
     [](SimulatedToken& token) { token.leaveRangeOnCommand(trevalk::Simulator::token::kPowerOn); },
     [](SimulatedToken& token)
     {
         token.leaveRangeOnCommand(std::nullopt);
         token.peripheral().enterRange();
     }},
    {"AWarmResetAfterAGoodColdReset", true, answerPowerOnWithAnError, answerPowerOnNormally},
};

void PrintTo(const FailedPowerUp& failure, std::ostream* out)
{
    *out << failure.name;
}

class DriverLoadedAgainTest : public DriverLibraryTest, public ::testing::WithParamInterface<FailedPowerUp>
{
};
} // namespace

TEST_P(DriverLoadedAgainTest, AfterAFailedPowerUpPowersTheCard)
{
    // pcscd closes the reader and opens it again without ending: the driver
    // library stays loaded, and the new driver must find nothing of the old
    // one's reader, connection or token.
    const FailedPowerUp& failure = GetParam();
    startTokenWithStoredKey();
    startHost();
    waitForCard();
    if (failure.coldResetFirst)
    {
        ASSERT_EQ(BuiltInCard::kAtr, send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).output);
    }
    failure.breakPowerUp(*token);
    const ULONG reset = failure.coldResetFirst ? SCARD_WARM_RESET : SCARD_COLD_RESET;
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, send(IOCTL_SMARTCARD_POWER, word(reset), 64).status);
    host->stop();
    failure.restore(*token);

    startHost();
    waitForCard();
    const RequestCompletion power = send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64);
    EXPECT_EQ(S_OK, power.status);
    EXPECT_EQ(BuiltInCard::kAtr, power.output);
    EXPECT_EQ(word(SCARD_SPECIFIC), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);
    host->stop();
    EXPECT_TRUE(hostDiagnostics().empty());
}

INSTANTIATE_TEST_SUITE_P(FailedPowerUps, DriverLoadedAgainTest, ::testing::ValuesIn(kFailedPowerUps),
                         [](const ::testing::TestParamInfo<FailedPowerUp>& info) { return info.param.name; });

TEST_F(DriverLibraryTest, ProcessExitWithoutTeardownWhileTheCardIsPoweredEndsNormally)
{
    // As a daemon ending on SIGTERM does: the driver lets go of the token
    // without talking to it, and the exit-time cleanup does not crash.
    const int status = runChildThatPowersTheCardAndExits(false);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no start, 11: no card, 12: no power answer";
    EXPECT_FALSE(poweredOffAfterTheLastPowerOn());
}

TEST_F(DriverLibraryTest, ProcessExitAfterTheHostsTeardownPowersTheCardOff)
{
    const int status = runChildThatPowersTheCardAndExits(true);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no start, 11: no card, 12: no power answer";
    EXPECT_TRUE(poweredOffAfterTheLastPowerOn());
}

TEST_F(DriverLibraryTest, TheTokenIsFoundOnALaterLinkWhenItsFirstLinksDropRightAfterTheMtuExchange)
{
    // The token closes each of its first three links right after the MTU
    // exchange, as at the edge of range: the link is set up and gone at once
    // while the driver opens the device and asks for its services, on three
    // handles one after the other. The driver finds the token on a later link
    // within the usual time and powers its card. The driver runs in the
    // helper's child: a detector that still waits for a link, and a teardown
    // that waits for the detector, end with the child within the helper's
    // bound.
    const int status = runChildThatPowersTheCardAndExits(
        true, [](SimulatedToken& token) { token.peripheral().dropLinksAfterMtuExchange(3); });
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no start, 11: no card, 12: no power answer";
}

TEST_F(DriverLibraryTest, CryptoStaysUsableUntilTheEndOfAProcessTheLibraryLoadedFirst)
{
    // In a child that has not used the crypto library, the host loads the
    // driver; an exit handler registered after that (as a driver thread
    // still encrypting at exit would) encrypts, and must not meet a crypto
    // library already cleaned up by exit().
    const pid_t child = ::fork();
    ASSERT_LE(0, child);
    if (child == 0)
    {
        startHostInChild();
        std::atexit(
            []
            {
                if (!encryptOneBlock())
                    ::_exit(12);
            });
        if (!encryptOneBlock())
            ::_exit(11);
        std::exit(0);
    }
    int status = 0;
    ASSERT_TRUE(waitForChild(child, std::chrono::seconds(30), status)) << "the child did not end";
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no start, 11: no encryption, 12: no encryption at exit";
}

TEST_F(DriverLibraryTest, ExportsTheEntryPointsAndServesOnlyItsClass)
{
    void* library = ::dlopen(TREVALK_DRIVER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << ::dlerror();
    EXPECT_NE(nullptr, ::dlsym(library, "DllGetClassObject"));
    EXPECT_NE(nullptr, ::dlsym(library, "DllMain"));
    const auto* version =
        static_cast<const UMDF_VERSION_DATA*>(::dlsym(library, "Microsoft_WDF_UMDF_Version"));
    ASSERT_NE(nullptr, version);
    EXPECT_EQ(1u, version->MajorNumber);
    EXPECT_EQ(9u, version->MinorNumber);
    // The units inside stay private to the library.
    EXPECT_EQ(nullptr, ::dlsym(library, "_ZN7trevalk7windows4pcsc22readFallbackSessionKeyB5cxx11Ev"));
    ::dlclose(library);

    // The version resource that the tray program's Info dialog reads.
    const DWORD size = GetFileVersionInfoSizeA(TREVALK_DRIVER_LIBRARY_PATH, nullptr);
    ASSERT_NE(0u, size);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(TREVALK_DRIVER_LIBRARY_PATH, 0, size, info.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
    EXPECT_EQ(TREVALK_PROJECT_VERSION ".0", std::string(static_cast<const char*>(value)));
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\OriginalFilename", &value, &length));
    EXPECT_EQ("tvPCSCKW7R.dll", std::string(static_cast<const char*>(value)));

    FrameworkHostSettings settings;
    settings.driverLibrary = TREVALK_DRIVER_LIBRARY_PATH;
    settings.driverClass = {0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x90}};
    FrameworkHost other(settings);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, other.start());
}
