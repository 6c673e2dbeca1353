// The driver library itself (libtvPCSCKW7R.so), loaded and run by the
// framework host as the IFD handler runs it, against a simulated token on a
// private bus; registry, key store and pipe are private to each test.
#include "FrameworkHost.h"

#include "NCryptPersistentAES256Key.h"

#include "BleTestSupport.h"
#include "../HostedDeviceSupport.h"
#include "BuiltInCard.h"
#include "KeyStoreTestSupport.h"
#include "PipeTestSupport.h"
#include "ScriptedTray.h"
#include "SimulatedToken.h"
#include "TempRegistry.h"

#include "winsmcrd.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using trevalk::Simulator::BuiltInCard;
using trevalk::Simulator::SimulatedToken;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::platform::framework::FrameworkHost;
using trevalk::platform::framework::FrameworkHostSettings;
using trevalk::platform::framework::RequestCompletion;
using trevalk::platform::framework::RequestHandle;
using trevalk::test::ScriptedTray;
using trevalk::test::TempRegistry;
using trevalk::test::word;

namespace
{
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
// {B33DFE9C-E3C9-4F1A-8758-C2A8F800748F}
const CLSID kDriverClass = {0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x8F}};
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
const std::vector<BYTE> kHeaderT1 = {2, 0, 0, 0, 8, 0, 0, 0};
const std::vector<BYTE> kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
constexpr std::chrono::seconds kTokenWait{20};

std::vector<BYTE> withHeader(const std::vector<BYTE>& apdu)
{
    std::vector<BYTE> input = kHeaderT1;
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

/// The threads of this process.
std::size_t threadCount()
{
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
        {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

class DriverLibraryTest : public ::testing::Test
{
protected:
    DriverLibraryTest() : environment(bus.path())
    {
        // Logging into a file of the test's own, not into the system log.
        registry.write(kKey, "LogLevel", "DEBUG");
        registry.write(kKey, "LogFilter", "");
        registry.write(kKey, "LogFile", registry.path() + "/driver.log");
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
    }

    ~DriverLibraryTest() override { host.reset(); }

    /// A token in range whose current key is stored in the key store, so the
    /// driver's session set-up needs no user.
    void startTokenWithStoredKey()
    {
        NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(kStoredKey);
        token = std::make_unique<SimulatedToken>(options);
        token->firmware().setCurrentKey(kStoredKey);
        token->start();
    }

    void startHost()
    {
        FrameworkHostSettings settings;
        settings.driverLibrary = TREVALK_DRIVER_LIBRARY_PATH;
        settings.driverClass = kDriverClass;
        settings.diagnostics = [this](const std::string& line) {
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

    TempRegistry registry;
    KeyStoreTest::KeyStoreDirectory keys;
    PipeTest::TempPipeDirectory pipes;
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    SimulatedToken::Options options;
    std::unique_ptr<SimulatedToken> token;
    std::unique_ptr<FrameworkHost> host;
    std::mutex diagnosticsLock;
    std::vector<std::string> diagnostics;
};
} // namespace

TEST_F(DriverLibraryTest, SeesTheTokenPowersTheCardAndTransmits)
{
    startTokenWithStoredKey();
    startHost();
    EXPECT_TRUE(host->powerPolicyOwner());
    waitForCard();
    EXPECT_EQ(word(SCARD_SWALLOWED), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);

    const RequestCompletion power = send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64);
    EXPECT_EQ(S_OK, power.status);
    EXPECT_EQ(BuiltInCard::kAtr, power.output);
    EXPECT_EQ(word(SCARD_SPECIFIC), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);

    // GET CHALLENGE of 8 bytes: the header, 8 bytes and 90 00.
    const RequestCompletion challenge = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kGetChallenge), 300);
    EXPECT_EQ(S_OK, challenge.status);
    ASSERT_EQ(8u + 8u + 2u, challenge.information);
    EXPECT_EQ(kHeaderT1, std::vector<BYTE>(challenge.output.begin(), challenge.output.begin() + 8));
    EXPECT_EQ((std::vector<BYTE>{0x90, 0x00}), std::vector<BYTE>(challenge.output.begin() + 16,
                                                                 challenge.output.begin() + 18));
    host->stop();
    EXPECT_TRUE(hostDiagnostics().empty());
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
            EXPECT_FALSE(present.waitFor(std::chrono::milliseconds(1500))) << "no token, no card";
        }
        EXPECT_GT(threadCount(), before) << "the pool, the detector and the host's threads run";
        host.reset();
        EXPECT_TRUE(BleTest::waitFor([&] { return threadCount() == before; }, std::chrono::seconds(10)))
            << threadCount() << " threads, " << before << " before the load";
    }
}
