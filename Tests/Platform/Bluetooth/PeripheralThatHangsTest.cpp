// A peripheral that hangs (its process stopped, say): its attribute server's
// socket stays and listens, but it takes no connection and answers nothing.
// The kernel queues connections to it until its listen queue is full, and
// then takes none at all. A device handle must bound every wait for it.
#include "BleTestSupport.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

namespace
{
const char kAddress[] = "B0B1B2B3B4B5";
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
const HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
using BleTest::callThatWaits;
using BleTest::countServices;
using Clock = std::chrono::steady_clock;

HANDLE openDevice()
{
    return CreateFileA(BleTest::tokenServicePath(kAddress).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

/// The two ways a hung peripheral meets a connection: its listen queue is
/// full (the connection is not taken at all), or it has room (the kernel
/// takes the connection, and the peripheral never answers the set-up).
struct Hang
{
    const char* name;
    bool queueFull;
};

const Hang kHangs[] = {{"its listen queue full", true}, {"room in its listen queue", false}};

/// The device folder of a peripheral that hangs, on a private bus.
class HungPeripheral
{
public:
    HungPeripheral(const std::string& bus, bool queueFull)
    {
        const std::string folder = bus + "/" + kAddress;
        EXPECT_EQ(0, ::mkdir(folder.c_str(), 0700));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/att.sock", folder.c_str());
        mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(mListener, queueFull ? 0 : 16));
        if (queueFull)
        {
            mQueued = std::make_unique<BleTest::ListenQueueFiller>(address.sun_path);
            EXPECT_TRUE(mQueued->full());
        }
    }

    /// Ends the hang as the peripheral's end would: a connection that waits
    /// for room in the queue wakes and finds nobody listening. Called again,
    /// it does nothing.
    void end()
    {
        if (mListener >= 0)
            ::close(mListener);
        mListener = -1;
        mQueued.reset();
    }

    ~HungPeripheral() { end(); }
    HungPeripheral(const HungPeripheral&) = delete;
    HungPeripheral& operator=(const HungPeripheral&) = delete;

private:
    int mListener = -1;
    std::unique_ptr<BleTest::ListenQueueFiller> mQueued;
};

/// Ends the hang when it goes, so that the calls of a test that failed its
/// bound end before the test's futures wait for them.
class EndsTheHang
{
public:
    explicit EndsTheHang(HungPeripheral& peripheral) : mPeripheral(peripheral) {}
    ~EndsTheHang() { mPeripheral.end(); }
    EndsTheHang(const EndsTheHang&) = delete;
    EndsTheHang& operator=(const EndsTheHang&) = delete;

private:
    HungPeripheral& mPeripheral;
};
} // namespace

TEST(PeripheralThatHangsTest, EachGattCallFailsAsOutOfRangeWithinTheTimeOut)
{
    const unsigned kTimeoutMs = 1000;
    const auto kBound = std::chrono::milliseconds(kTimeoutMs) + std::chrono::milliseconds(1500);
    for (const Hang& hang : kHangs)
    {
        SCOPED_TRACE(hang.name);
        BleTest::TempDirectory bus;
        BleTest::BusEnvironment environment(bus.path(), kTimeoutMs);
        HungPeripheral peripheral(bus.path(), hang.queueFull);
        const HANDLE device = openDevice();
        ASSERT_NE(INVALID_HANDLE_VALUE, device);
        // The first call meets the attempt that the handle began when it was
        // opened, the second one an attempt of its own.
        std::future<HRESULT> results[2];
        const EndsTheHang release(peripheral);
        for (std::future<HRESULT>& result : results)
        {
            const auto start = Clock::now();
            result = std::async(std::launch::async, [device] { return countServices(device); });
            ASSERT_EQ(std::future_status::ready, result.wait_for(kBound));
            EXPECT_EQ(kNotConnected, result.get());
            EXPECT_LT(Clock::now() - start, kBound);
        }
        EXPECT_TRUE(CloseHandle(device));
    }
}

TEST(PeripheralThatHangsTest, ClosingTheHandleDuringAConnectionAttemptReturnsAtOnce)
{
    for (const Hang& hang : kHangs)
    {
        SCOPED_TRACE(hang.name);
        BleTest::TempDirectory bus;
        // The default time-out, 30 s: the attempt does not end by itself
        // while the test looks.
        BleTest::BusEnvironment environment(bus.path());
        HungPeripheral peripheral(bus.path(), hang.queueFull);
        const HANDLE device = openDevice();
        ASSERT_NE(INVALID_HANDLE_VALUE, device);
        bool waits = false;
        auto call = callThatWaits(device, waits);
        std::future<BOOL> closing;
        const EndsTheHang release(peripheral);
        ASSERT_TRUE(waits) << "the call waits for the link";

        closing = std::async(std::launch::async, [device] { return CloseHandle(device); });
        const auto start = Clock::now();
        ASSERT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(2)))
            << "CloseHandle waits for the attempt";
        EXPECT_TRUE(closing.get());
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(1)));
        EXPECT_EQ(kAborted, call.get()) << "the waiting call ends with the handle";
    }
}

TEST(PeripheralThatHangsTest, ClosingTheHandleWhileAnAttemptEntersItsNewLinkReturnsAtOnce)
{
    // The attempt is held once its socket has connected (the hung peripheral
    // has room in its queue) and before the handle enters the link; the
    // close comes then, and the attempt goes on after it. The default
    // time-out, 30 s: a set-up that waits for the peripheral does not end by
    // itself while the test looks.
    static std::atomic<bool> held, letGo;
    held = false;
    letGo = false;
    const BleTest::LinkStepInPlace holdingTheAttempt(
        [](trevalk::platform::ble::LinkEvent event)
        {
            if (event != trevalk::platform::ble::LinkEvent::Connected || held.exchange(true))
                return;
            BleTest::waitFor([] { return letGo.load(); });
        });
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    HungPeripheral peripheral(bus.path(), false);
    const HANDLE device = openDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    bool waits = false;
    auto call = callThatWaits(device, waits);
    std::future<BOOL> closing;
    const EndsTheHang release(peripheral);
    ASSERT_TRUE(BleTest::waitFor([] { return held.load(); })) << "the attempt connects";
    ASSERT_TRUE(waits) << "the call waits for the link";

    closing = std::async(std::launch::async, [device] { return CloseHandle(device); });
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(2)));
    EXPECT_EQ(kAborted, call.get()) << "the waiting call ends with the handle";
    letGo = true;
    const auto start = Clock::now();
    ASSERT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(2)))
        << "CloseHandle waits for the set-up of the link that the attempt entered after the close";
    EXPECT_TRUE(closing.get());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}
