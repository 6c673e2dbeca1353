/*
 * Tests the token side of WQTokenManager against a SimulatedToken that runs on a temporary bus.
 * The tests cover creating a token from a peripheral, checked through the commands the simulated
 * firmware saw and the captured trace lines, and dropping the token when setting the clock fails.
 * They also cover the scan-driven life cycle, in which the delegate's didDiscover creates and
 * installs the token. The manager is a process-wide singleton, so the fixture installs its
 * delegate after starting the token and clears both token and delegate on teardown. seen() renders
 * the firmware's command log as readable lines.
 */
#include "wq/WQTokenManager.h"
#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"

#include "BleTestSupport.h"
#include "LogCapture.h"
#include "SimulatedToken.h"
#include "TokenTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

using namespace trevalk::Smartcard::Vantix;
using trevalk::Simulator::SimulatedToken;

namespace
{
// Given to both the firmware and willLoadSK, so the stored-key path succeeds without a sync.
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";

// Sets up every discovered token as the detector task does, with the stored key
// or, after a refusal, the key the token derives from what it displays.
struct SettingUpDelegate : WQTokenManager::Delegate
{
    std::string storedKey;
    std::string newKey;
    std::vector<std::string> calls;

    // Connects only when a token could be made, and installs it so that getToken returns it
    // afterwards.
    void didDiscover(WQTokenManager::WQTokenPeripheral& p, bool& connect) override
    {
        calls.push_back("discover");
        auto token = WQTokenManager::instance().createTokenByPeripheral(p);
        connect = token != nullptr;
        if (token)
            WQTokenManager::instance().setToken(std::move(token));
    }
    void didConnected(WQTokenManager::WQTokenPeripheral&) override { calls.push_back("connected"); }
    void didDisconnected(WQTokenManager::WQTokenPeripheral&) override { calls.push_back("disconnected"); }
    void willLoadSK(WQTokenManager::WQTokenPeripheral&, std::string& key) override { key = storedKey; }
    // Always accepts the sync and hands over newKey, which tests set to the key the firmware
    // expects.
    bool willSyncSK(WQTokenManager::WQTokenPeripheral&, std::string& key) override
    {
        calls.push_back("sync");
        key = newKey;
        return true;
    }
    void didConfirmSyncSK(WQTokenManager::WQTokenPeripheral&, int& status) override
    {
        calls.push_back("confirm " + std::to_string(status));
    }
};

// A peripheral that is not a WQTokenPeripheralImpl; createTokenByPeripheral yields null for it.
struct OtherPeripheral : WQTokenManager::WQTokenPeripheral
{
    std::string name() const override { return "x"; }
    std::string mac() const override { return ""; }
    bool isConnected() const override { return true; }
    void addDelegate(Delegate*) override {}
    void removeDelegate(Delegate*) override {}
};

class WQTokenManagerTokenTest : public testing::Test
{
protected:
    // Members initialise in declaration order, and bus is declared before environment, so
    // bus.path() is ready here.
    WQTokenManagerTokenTest() : environment(bus.path())
    {
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
        token = std::make_unique<SimulatedToken>(options);
        token->start();
        manager.setDelegate(&delegate);
    }
    // Clearing the token first releases it while the delegate is still known; neither survives
    // into the next test.
    ~WQTokenManagerTokenTest() override
    {
        manager.setToken(nullptr);
        manager.setDelegate(nullptr);
    }

    std::vector<std::string> seen() const
    {
        return TokenTest::describeCommands(token->firmware().seenCommands());
    }

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    SimulatedToken::Options options;
    std::unique_ptr<SimulatedToken> token;
    SettingUpDelegate delegate;
    WQTokenManager& manager = WQTokenManager::instance();
    trevalk::test::LogCapture log{7};
};

using Lines = std::vector<std::string>;

/// A pointer as result lines write it, worked out with printf.
std::string hexAddress(const void* pointer)
{
    // The %p format matches how trace lines print a pointer, and snprintf truncates instead of
    // overflowing the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}
} // namespace

TEST_F(WQTokenManagerTokenTest, CreatedTokenHasItsClockSetOnceMore)
{
    // storedKey stays empty, so the token is set up with the key the firmware expects after a
    // sync.
    delegate.newKey = token->firmware().expectedNewKey();
    WQTokenPeripheralImpl peripheral(BleTest::tokenServicePath(options.address));
    peripheral.setName(options.settings.bleName);
    trevalk::test::LogCapture trace;
    auto created = manager.createTokenByPeripheral(peripheral);
    ASSERT_TRUE(created);
    // The encrypted command appears twice: the builder sends it, and the manager sends it once
    // more.
    EXPECT_EQ((Lines{"65 clear", "10 encrypted", "10 encrypted"}), seen());
    EXPECT_TRUE(token->firmware().lastTime());
    // The result lines show the token made, never a key.
    const std::string address = hexAddress(created.get());
    // Each source file logs the created token exactly once, with the same address as the returned
    // pointer.
    EXPECT_EQ(1u, trace.count("returns (std::unique_ptr<IWQToken>)token = " + address +
                              ", WQTokenBuilderWithSK.cpp("));
    EXPECT_EQ(1u,
              trace.count("returns (std::unique_ptr<IWQToken>)token = " + address + ", WQTokenManager.cpp("));
    EXPECT_FALSE(trace.contains(delegate.newKey));
}

TEST_F(WQTokenManagerTokenTest, FailedClockSettingDropsTheToken)
{
    token->firmware().setCurrentKey(kStoredKey);
    delegate.storedKey = kStoredKey;
    // Forces an error status on the command whose failure is logged as an error setting time.
    token->firmware().setForcedStatus(0x10, 6);
    WQTokenPeripheralImpl peripheral(BleTest::tokenServicePath(options.address));
    peripheral.setName(options.settings.bleName);
    trevalk::test::LogCapture trace;
    EXPECT_FALSE(manager.createTokenByPeripheral(peripheral));
    EXPECT_TRUE(log.contains("Can't set configuration in TVWQToken (Error set time )"));
    OtherPeripheral other;
    EXPECT_FALSE(manager.createTokenByPeripheral(other));
    // The builder's token is dropped by the manager: null, for both calls.
    EXPECT_EQ(1u, trace.count("returns (std::unique_ptr<IWQToken>)token = 0x"));
    EXPECT_EQ(2u, trace.count("returns (std::unique_ptr<IWQToken>)nullptr = 0, WQTokenManager.cpp("));
    EXPECT_FALSE(trace.contains(kStoredKey));
}

TEST_F(WQTokenManagerTokenTest, FoundSetUpHeldAndReusedAfterLeavingRange)
{
    token->firmware().setCurrentKey(kStoredKey);
    delegate.storedKey = kStoredKey;
    // The first scan only discovers and installs the token; the connected report comes on the next
    // scan.
    manager.scan();
    ASSERT_EQ((Lines{"discover"}), delegate.calls);
    auto current = manager.getToken();
    ASSERT_TRUE(current);
    manager.scan();
    EXPECT_EQ((Lines{"discover", "connected"}), delegate.calls);

    token->peripheral().leaveRange();
    manager.scan();
    token->peripheral().enterRange();
    manager.scan();
    EXPECT_EQ((Lines{"discover", "connected", "disconnected", "connected"}), delegate.calls);
    EXPECT_EQ(current, manager.getToken()) << "the same token object";

    std::uint8_t version = 0;
    current->getHardwareVersion(version);
    EXPECT_EQ(0x10, version);
    // Only one clear command ever appears, so the session made at discovery serves after the
    // reconnect.
    EXPECT_EQ((Lines{"65 clear", "10 encrypted", "25 encrypted"}), seen()) << "no new secure session";
    // The link that the scan saw go is not reported again, however late the
    // token's handle noticed it, nor is the command that went whole over
    // the new link.
    manager.scan();
    manager.scan();
    EXPECT_EQ((Lines{"discover", "connected", "disconnected", "connected"}), delegate.calls);
}

TEST_F(WQTokenManagerTokenTest, ForgottenTokenIsReleasedAndDiscoveredAnew)
{
    token->firmware().setCurrentKey(kStoredKey);
    delegate.storedKey = kStoredKey;
    manager.scan();
    manager.scan();
    ASSERT_EQ((Lines{"discover", "connected"}), delegate.calls);
    std::weak_ptr<IWQToken> forgotten = manager.getToken();
    ASSERT_FALSE(forgotten.expired());

    // The weak_ptr expiring below shows the manager held the last reference. The next scan treats
    // the peripheral as new and calls discover again.
    manager.forget();
    EXPECT_FALSE(manager.getToken());
    EXPECT_TRUE(forgotten.expired()) << "the manager held the last reference";
    manager.scan();
    EXPECT_EQ((Lines{"discover", "connected", "discover"}), delegate.calls)
        << "the peripheral is new again, not a known one that reconnects";
    EXPECT_TRUE(manager.getToken());
}
