#include "wq/WQTokenManager.h"
#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"

#include "LogCapture.h"
#include "TempBusDirectory.h"
#include "TokenPeripheral.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace trevalk::Smartcard::Vantix;

namespace
{
// Records the manager's reports as "discover NAME", "connected NAME", ...
struct RecordingDelegate : WQTokenManager::Delegate
{
    bool accept = true;
    std::vector<std::string> calls;

    void didDiscover(WQTokenManager::WQTokenPeripheral& p, bool& connect) override
    {
        calls.push_back("discover " + p.name() + " " + p.mac() +
                        (p.isConnected() ? " in range" : " out of range"));
        connect = accept;
    }
    void didConnected(WQTokenManager::WQTokenPeripheral& p) override
    {
        calls.push_back("connected " + p.name());
    }
    void didDisconnected(WQTokenManager::WQTokenPeripheral& p) override
    {
        calls.push_back("disconnected " + p.name());
    }
    void willLoadSK(WQTokenManager::WQTokenPeripheral&, std::string&) override {}
    bool willSyncSK(WQTokenManager::WQTokenPeripheral&, std::string&) override { return false; }
    void didConfirmSyncSK(WQTokenManager::WQTokenPeripheral&, int&) override {}

    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }
};

using Calls = std::vector<std::string>;

class WQTokenManagerScanTest : public testing::Test
{
protected:
    WQTokenManagerScanTest() { manager.setDelegate(&delegate); }
    ~WQTokenManagerScanTest() override { manager.setDelegate(nullptr); }

    Calls scan()
    {
        manager.scan();
        return delegate.take();
    }

    TempBusDirectory bus;
    RecordingDelegate delegate;
    WQTokenManager& manager = WQTokenManager::instance();
};

struct StateSocket : WQTokenManager::WQTokenPeripheral::Delegate
{
    std::vector<std::string>* log;
    void didChangeState(WQTokenManager::WQTokenPeripheral& p) override
    {
        log->push_back(std::string("socket hears ") + (p.isConnected() ? "connected" : "disconnected"));
    }
};

// Gives every discovered peripheral the socket, and logs what the socket and
// the delegate hear in one list; each report throws the first time it is made.
struct ThrowingOnce : RecordingDelegate
{
    StateSocket socket;
    std::vector<std::string> log;
    std::set<std::string> thrown;
    std::vector<WQTokenManager::WQTokenPeripheral*> kept;

    ThrowingOnce() { socket.log = &log; }
    void didDiscover(WQTokenManager::WQTokenPeripheral& p, bool& connect) override
    {
        p.addDelegate(&socket);
        kept.push_back(&p);
        connect = true;
    }
    void hear(const std::string& what)
    {
        if (thrown.insert(what).second)
        {
            log.push_back("delegate throws on " + what);
            throw std::runtime_error("cannot start the callback task");
        }
        log.push_back("delegate hears " + what);
    }
    void didConnected(WQTokenManager::WQTokenPeripheral&) override { hear("connected"); }
    void didDisconnected(WQTokenManager::WQTokenPeripheral&) override { hear("disconnected"); }
    /// The manager keeps the peripherals; the socket goes with the test.
    void letGo()
    {
        ASSERT_FALSE(kept.empty());
        for (WQTokenManager::WQTokenPeripheral* peripheral : kept)
            peripheral->removeDelegate(&socket);
        kept.clear();
    }
};
} // namespace

TEST(WQTokenManagerTest, MacTextFromHardwareId)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"BTHLE\\Dev_d1e2f3a4b5c6", "D1:E2:F3:A4:B5:C6"},
        {"abc", "AB:C"},
        {"a_b_0a0b", "0A:0B"},
        {"trailing_", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, WQTokenManager::macFromHardwareId(c.first)) << c.first;
}

TEST(WQTokenManagerTest, VersionLineAndEmptyToken)
{
    // The manager is made, and its line written, once per process, and the
    // tests before this one may have made it and set a token: a process of
    // its own (this test alone, started anew) shows the first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            trevalk::test::LogCapture capture;
            WQTokenManager& manager = WQTokenManager::instance();
            const bool line =
                capture.contains(std::string("WQ MODULE VERSION ( 0.1.0 )  BUILD DATE ( ") + __DATE__);
            std::fprintf(stderr, "version line %s, token %s\n", line ? "written" : "missing",
                         manager.getToken() ? "set" : "empty");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "version line written, token empty");
}

TEST_F(WQTokenManagerScanTest, ConnectedTokenIsDiscoveredThenReportedConnectedOnce)
{
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    EXPECT_EQ((Calls{"discover VTX-0001 D1:E2:F3:A4:B5:C6 in range"}), scan());
    EXPECT_EQ((Calls{"connected VTX-0001"}), scan());
    EXPECT_EQ(Calls{}, scan());
}

TEST_F(WQTokenManagerScanTest, TableOfBuses)
{
    // The manager lives as long as the process and remembers every name: each
    // case uses names of its own.
    struct Case
    {
        const char* what;
        std::function<void(TempBusDirectory&)> prepare;
        Calls first;
        Calls second;
    };
    const std::vector<Case> cases = {
        {"out of range",
         [](TempBusDirectory& b) { b.addDevice("0A0B0C0D0E0F", "A-1", false); },
         {"discover A-1 0A:0B:0C:0D:0E:0F out of range"},
         {}},
        {"missing name", [](TempBusDirectory& b) { b.addDevice("0A0B0C0D0E0F", nullptr, true); }, {}, {}},
        {"not a token",
         [](TempBusDirectory& b)
         {
             b.addDevice("112233445566", "C-1", true);
             std::ofstream(b.folder("112233445566") + "/services")
                 << "{0000180D-0000-1000-8000-00805F9B34FB}\n";
         },
         {},
         {}},
        {"two tokens",
         [](TempBusDirectory& b)
         {
             b.addDevice("0A0B0C0D0E0F", "D-2", true);
             b.addDevice("D1E2F3A4B5C6", "D-1", true);
         },
         {"discover D-2 0A:0B:0C:0D:0E:0F in range", "discover D-1 D1:E2:F3:A4:B5:C6 in range"},
         {"connected D-2", "connected D-1"}},
        {"same name twice is one token",
         [](TempBusDirectory& b)
         {
             b.addDevice("0A0B0C0D0E0F", "E-1", true);
             b.addDevice("D1E2F3A4B5C6", "E-1", true);
         },
         // The second device meets the peripheral that the first one stored.
         {"discover E-1 0A:0B:0C:0D:0E:0F in range", "connected E-1"},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.prepare(bus);
        EXPECT_EQ(c.first, scan());
        EXPECT_EQ(c.second, scan());
        bus.removeDevice("0A0B0C0D0E0F");
        bus.removeDevice("D1E2F3A4B5C6");
        bus.removeDevice("112233445566");
        scan();
    }
}

TEST_F(WQTokenManagerScanTest, TokenOutOfRangeComesInRange)
{
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", false);
    EXPECT_EQ((Calls{"discover VTX-0001 D1:E2:F3:A4:B5:C6 out of range"}), scan());
    EXPECT_EQ(Calls{}, scan()) << "stored as disconnected, still out of range";
    bus.enterRange("D1E2F3A4B5C6");
    EXPECT_EQ((Calls{"connected VTX-0001"}), scan());
}

TEST_F(WQTokenManagerScanTest, LeavingRangeTellsTheSocketsFirst)
{
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    std::vector<std::string> log;
    StateSocket socket;
    socket.log = &log;
    struct Keeper : RecordingDelegate
    {
        StateSocket* socket;
        std::vector<std::string>* log;
        void didDiscover(WQTokenManager::WQTokenPeripheral& p, bool& connect) override
        {
            p.addDelegate(socket);
            connect = true;
        }
        void didConnected(WQTokenManager::WQTokenPeripheral&) override
        {
            log->push_back("delegate hears connected");
        }
        void didDisconnected(WQTokenManager::WQTokenPeripheral&) override
        {
            log->push_back("delegate hears disconnected");
        }
    } keeper;
    keeper.socket = &socket;
    keeper.log = &log;
    manager.setDelegate(&keeper);
    manager.scan();
    manager.scan();
    log.clear();
    bus.leaveRange("D1E2F3A4B5C6");
    manager.scan();
    EXPECT_EQ((Calls{"socket hears disconnected", "delegate hears disconnected"}), log);
    log.clear();
    // Read disconnected once more: news for the sockets (the link may have
    // been back and gone again), not for the delegate.
    manager.scan();
    EXPECT_EQ((Calls{"socket hears disconnected"}), log);
    log.clear();
    bus.enterRange("D1E2F3A4B5C6");
    manager.scan();
    EXPECT_EQ((Calls{"socket hears connected", "delegate hears connected"}), log);
    manager.setDelegate(&delegate);
}

TEST_F(WQTokenManagerScanTest, RefusedDiscoveryIsOfferedAgain)
{
    delegate.accept = false;
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    EXPECT_EQ(1u, scan().size());
    EXPECT_EQ((Calls{"discover VTX-0001 D1:E2:F3:A4:B5:C6 in range"}), scan());
}

TEST_F(WQTokenManagerScanTest, UnpairedTokenIsReportedDisconnectedOnce)
{
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    scan();
    ASSERT_EQ((Calls{"connected VTX-0001"}), scan());
    bus.removeDevice("D1E2F3A4B5C6");
    EXPECT_EQ((Calls{"disconnected VTX-0001"}), scan());
    EXPECT_EQ(Calls{}, scan());
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    EXPECT_EQ((Calls{"connected VTX-0001"}), scan()) << "paired again: the same peripheral";
}

TEST_F(WQTokenManagerScanTest, ATokenStillListedIsNotReportedGoneForAPropertyItsPassCouldNotRead)
{
    // Each case with a name of its own: the manager remembers every name.
    struct Case
    {
        const char* name;
        // Makes one property of the listed device unreadable; undo puts it back.
        std::function<void(TempBusDirectory&)> fail;
        std::function<void(TempBusDirectory&)> undo;
    };
    const std::string token = "D1E2F3A4B5C6";
    const std::vector<Case> cases = {
        // No GATT service in the list: the device has no children for this pass.
        {"F-1", [&](TempBusDirectory& b) { std::ofstream(b.folder(token) + "/services"); },
         [&](TempBusDirectory& b) { ::unlink((b.folder(token) + "/services").c_str()); }},
        {"F-2", [&](TempBusDirectory& b) { ::unlink((b.folder(token) + "/name").c_str()); },
         [&](TempBusDirectory& b) { b.setName(token, "F-2"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        bus.addDevice(token, c.name, true);
        scan();
        ASSERT_EQ((Calls{std::string("connected ") + c.name}), scan());
        c.fail(bus);
        EXPECT_EQ(Calls{}, scan()) << "the device is still listed";
        c.undo(bus);
        EXPECT_EQ(Calls{}, scan()) << "nothing to report again either";
        bus.removeDevice(token);
        EXPECT_EQ((Calls{std::string("disconnected ") + c.name}), scan()) << "a device really gone";
    }
}

TEST_F(WQTokenManagerScanTest, ADeviceWhoseNameCannotBeReadIsToldByItsAddress)
{
    bus.addDevice("D1E2F3A4B5C6", "G-1", true);
    bus.addDevice("0A0B0C0D0E0F", "G-2", true);
    scan();
    ASSERT_EQ((Calls{"connected G-2", "connected G-1"}), scan());
    // G-1 is gone, and G-2's name cannot be read in this pass: G-2 is still
    // listed by its address, G-1 is not listed at all.
    bus.removeDevice("D1E2F3A4B5C6");
    ::unlink((bus.folder("0A0B0C0D0E0F") + "/name").c_str());
    EXPECT_EQ((Calls{"disconnected G-1"}), scan());
    bus.setName("0A0B0C0D0E0F", "G-2");
    EXPECT_EQ(Calls{}, scan());
}

TEST_F(WQTokenManagerScanTest, AReportWhoseDelegateThrowsIsMadeAgainByTheNextScan)
{
    // Changes of the node status, and the device's removal; a device read out
    // of range once more is news for the socket (see above).
    struct Change
    {
        std::string what;
        std::function<void(TempBusDirectory&)> make;
        Calls afterwards;
    };
    const std::vector<Change> changes = {
        {"connected", [](TempBusDirectory&) {}, {}},
        {"disconnected",
         [](TempBusDirectory& b) { b.leaveRange("D1E2F3A4B5C6"); },
         {"socket hears disconnected"}},
        {"connected", [](TempBusDirectory& b) { b.enterRange("D1E2F3A4B5C6"); }, {}},
        {"disconnected", [](TempBusDirectory& b) { b.removeDevice("D1E2F3A4B5C6"); }, {}},
    };
    ThrowingOnce throwing;
    // Tokens of earlier tests in this process, which this bus does not list,
    // are reported gone to the recording delegate first.
    scan();
    manager.setDelegate(&throwing);
    bus.addDevice("D1E2F3A4B5C6", "H-1", true);
    manager.scan();
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.what);
        change.make(bus);
        throwing.log.clear();
        EXPECT_THROW(manager.scan(), std::runtime_error) << "the exception goes on to the caller";
        manager.scan();
        manager.scan();
        const std::string heard = "socket hears " + change.what;
        Calls expected{heard, "delegate throws on " + change.what, heard, "delegate hears " + change.what};
        expected.insert(expected.end(), change.afterwards.begin(), change.afterwards.end());
        EXPECT_EQ(expected, throwing.log) << "put back without telling the socket, reported again once";
        throwing.thrown.clear();
    }
    throwing.letGo();
    manager.setDelegate(&delegate);
}

namespace
{
/// A request over a link of the token's device, which is lost; the token is
/// back before anyone looks, and the next request goes over a new link. The
/// node status has the loss to report once.
void loseALinkInUse(trevalk::Simulator::TokenPeripheral& token, const std::string& address)
{
    HANDLE device = CreateFileA(BleTest::tokenServicePath(address).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    const std::unique_ptr<void, BOOL (*)(HANDLE)> closing(device, &CloseHandle);
    USHORT count = 0;
    ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), BluetoothGATTGetServices(device, 0, nullptr, &count, 0));
    token.leaveRange();
    token.enterRange();
    std::vector<BTH_LE_GATT_SERVICE> services(count);
    BTH_LE_GATT_CHARACTERISTIC name{};
    ASSERT_EQ(S_OK, BluetoothGATTGetServices(device, count, services.data(), &count, 0));
    ASSERT_EQ(S_OK, BluetoothGATTGetCharacteristics(device, &services[0], 1, &name, &count, 0));
    std::vector<std::uint64_t> value(8);
    ASSERT_EQ(S_OK, BluetoothGATTGetCharacteristicValue(
                        device, &name, static_cast<ULONG>(value.size() * sizeof value[0]),
                        reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(value.data()), nullptr, 0));
}
} // namespace

TEST_F(WQTokenManagerScanTest, ALossThatOnlyItsLinkCarriedIsReportedAgainWhenItsReportThrew)
{
    // After the report that threw, the next scan has the delegate, or none
    // (the detector task went): what nobody heard is owed to nobody, and the
    // token's return is reported to the delegate that comes.
    const struct
    {
        const char* name;
        const char* address;
        bool delegateMeanwhile;
        Calls heard;
    } rows[] = {
        {"J-1",
         "0A1B2C3D4E5F",
         true,
         {"socket hears disconnected", "delegate throws on disconnected", "delegate hears disconnected",
          "socket hears connected", "delegate hears connected"}},
        {"J-2",
         "0A1B2C3D4E60",
         false,
         {"socket hears disconnected", "delegate throws on disconnected", "socket hears connected",
          "delegate hears connected"}},
    };
    ThrowingOnce throwing;
    scan();
    manager.setDelegate(&throwing);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A token whose link the driver uses, unlike the bare sockets of the bus.
        trevalk::Simulator::TokenPeripheral token(bus.path(), row.address, row.name);
        token.start();
        throwing.thrown.clear();
        manager.scan();
        throwing.log.clear();
        EXPECT_THROW(manager.scan(), std::runtime_error);
        manager.scan();
        ASSERT_EQ((Calls{"socket hears connected", "delegate throws on connected", "socket hears connected",
                         "delegate hears connected"}),
                  throwing.log);
        throwing.log.clear();

        ASSERT_NO_FATAL_FAILURE(loseALinkInUse(token, row.address));
        EXPECT_THROW(manager.scan(), std::runtime_error);
        if (!row.delegateMeanwhile)
            manager.setDelegate(nullptr);
        manager.scan();
        manager.setDelegate(&throwing);
        manager.scan();
        manager.scan();
        EXPECT_EQ(row.heard, throwing.log) << "the sockets hear the loss once, the delegate once";
        token.leaveRange();
        manager.scan();
        throwing.letGo();
    }
    manager.setDelegate(&delegate);
}

TEST_F(WQTokenManagerScanTest, WithoutDelegateNothingIsCalledOrKept)
{
    manager.setDelegate(nullptr);
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    manager.scan();
    manager.setDelegate(&delegate);
    EXPECT_EQ((Calls{"discover VTX-0001 D1:E2:F3:A4:B5:C6 in range"}), scan());
}

TEST_F(WQTokenManagerScanTest, ReleasedDelegateIsNoLongerCalled)
{
    RecordingDelegate other;
    manager.releaseDelegate(&other);
    bus.addDevice("D1E2F3A4B5C6", "VTX-0001", true);
    EXPECT_EQ(1u, scan().size()) << "releasing another delegate changes nothing";
    manager.releaseDelegate(&delegate);
    manager.scan();
    EXPECT_TRUE(delegate.calls.empty());
}

namespace
{
// A token whose destructor asks the manager for the current token, as a
// token that talks to its device on the way out may make others wait for it.
struct TokenAskingOnItsWayOut : IWQToken
{
    std::shared_ptr<IWQToken>* seenOnDestruction;
    ~TokenAskingOnItsWayOut() override { *seenOnDestruction = WQTokenManager::instance().getToken(); }
    void getSerialNumber(std::vector<std::uint8_t>&) override {}
    void getBatteryInfo(std::uint8_t&) override {}
    void getFirmwareVersion(std::uint8_t&) override {}
    void getHardwareVersion(std::uint8_t&) override {}
    void powerOn(std::vector<std::uint8_t>&) override {}
    void powerOff() override {}
    void command55(int) override {}
    void transmit(const std::vector<std::uint8_t>&, std::vector<std::uint8_t>&) override {}
    void setTime(std::int64_t) override {}
};
} // namespace

TEST(WQTokenManagerTest, OldTokenIsReleasedOutsideTheTokenLock)
{
    WQTokenManager& manager = WQTokenManager::instance();
    std::shared_ptr<IWQToken> seen;
    auto old = std::make_unique<TokenAskingOnItsWayOut>();
    old->seenOnDestruction = &seen;
    manager.setToken(std::move(old));
    auto replacement = std::make_unique<TokenAskingOnItsWayOut>();
    std::shared_ptr<IWQToken> unused;
    replacement->seenOnDestruction = &unused;
    IWQToken* replacementAddress = replacement.get();
    auto replaced = std::async(std::launch::async, [&] { manager.setToken(std::move(replacement)); });
    ASSERT_EQ(std::future_status::ready, replaced.wait_for(std::chrono::seconds(5)))
        << "deadlocked under the lock";
    EXPECT_EQ(replacementAddress, seen.get()) << "the new token is in place before the old one goes";
    seen.reset();
    manager.setToken(nullptr);
}
