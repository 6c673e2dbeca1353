// A link that comes up and goes before the call that waits for it looks: the
// peripheral takes the connection, answers the MTU exchange and hangs up at
// once, as a token at the edge of range does. The call must still end within
// the attempts it waits for, and the handle must go on.
#include "BleTestSupport.h"
#include "ScriptedPeripheral.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using BleTest::Bytes;
using BleTest::ScriptedPeripheral;

namespace
{
const char kAddress[] = "C0C1C2C3C4C5";
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
// A count of services asked without a buffer, when the peripheral has one.
const HRESULT kOneServiceListed = HRESULT_FROM_WIN32(ERROR_MORE_DATA);

// Exchange MTU Request with the central's 247, and the peripheral's answer.
const Bytes kMtuRequest{0x02, 0xF7, 0x00};
const Bytes kMtuResponse{0x03, 0xF7, 0x00};

HANDLE openDevice()
{
    return CreateFileA(BleTest::tokenServicePath(kAddress).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

/// A link that is set up and at once closed by the peripheral.
void linkThatGoesAtOnce(ScriptedPeripheral& peripheral)
{
    peripheral.accept().expect(kMtuRequest).reply(kMtuResponse).hangUp();
}

/// A link that stays, over which the services are discovered: one, the
/// generic access service (handles 1 to 3), and nothing after it.
void linkThatStays(ScriptedPeripheral& peripheral)
{
    peripheral.accept()
        .expect(kMtuRequest)
        .reply(kMtuResponse)
        .expect({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28})
        .reply({0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18})
        .expect({0x10, 0x04, 0x00, 0xFF, 0xFF, 0x00, 0x28})
        .reply({0x01, 0x10, 0x04, 0x00, 0x0A});
}

/// The link steps of these tests: the first connection attempt is held,
/// when asked, once its socket has connected; and the call that waits for
/// a link is held each time it wakes until the receive thread has given a
/// link up. So the link that an attempt set up is always gone when the
/// call looks (5 s at most for each hold).
class LinkGoneBeforeTheCallLooks
{
public:
    explicit LinkGoneBeforeTheCallLooks(bool holdTheFirstAttempt) : mStep(&step)
    {
        givenUp = false;
        connectedHeld = !holdTheFirstAttempt;
        connected = false;
        letGo = false;
    }
    ~LinkGoneBeforeTheCallLooks() { letGo = true; }
    LinkGoneBeforeTheCallLooks(const LinkGoneBeforeTheCallLooks&) = delete;
    LinkGoneBeforeTheCallLooks& operator=(const LinkGoneBeforeTheCallLooks&) = delete;

    bool attemptHeld() const
    {
        return BleTest::waitFor([] { return connected.load(); });
    }
    void releaseAttempt() { letGo = true; }
    bool linkGivenUp() const { return givenUp; }

private:
    static void step(trevalk::platform::ble::LinkEvent event)
    {
        using trevalk::platform::ble::LinkEvent;
        switch (event)
        {
        case LinkEvent::Connected:
            if (connectedHeld.exchange(true))
                return;
            connected = true;
            BleTest::waitFor([] { return letGo.load(); });
            return;
        case LinkEvent::WaiterWoken:
            BleTest::waitFor([] { return givenUp.load(); });
            return;
        case LinkEvent::LinkGivenUp:
            givenUp = true;
            return;
        default:
            return;
        }
    }

    static std::atomic<bool> givenUp, connectedHeld, connected, letGo;
    const BleTest::LinkStepInPlace mStep;
};

std::atomic<bool> LinkGoneBeforeTheCallLooks::givenUp, LinkGoneBeforeTheCallLooks::connectedHeld,
    LinkGoneBeforeTheCallLooks::connected, LinkGoneBeforeTheCallLooks::letGo;

/// Closes the handle when it goes, so that a call that did not end is ended
/// before the test's future waits for it.
class ClosesTheHandle
{
public:
    explicit ClosesTheHandle(HANDLE device) : mDevice(device) {}
    ~ClosesTheHandle() { CloseHandle(mDevice); }
    ClosesTheHandle(const ClosesTheHandle&) = delete;
    ClosesTheHandle& operator=(const ClosesTheHandle&) = delete;

private:
    const HANDLE mDevice;
};

const auto kBound = std::chrono::seconds(5);
} // namespace

TEST(LinkUpAndGoneTest, ACallThatBeganBeforeTheAttemptFailsAsOutOfRangeAndTheNextCallHasALink)
{
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    ASSERT_EQ(0, ::mkdir((bus.path() + "/" + kAddress).c_str(), 0700));
    const HANDLE device = openDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    // Out of range: the attempts of the handle's first call fail at once, and
    // no attempt is under way once it has returned.
    ASSERT_EQ(kNotConnected, BleTest::countServices(device));

    ScriptedPeripheral peripheral(bus.path() + "/" + kAddress);
    linkThatGoesAtOnce(peripheral);
    linkThatStays(peripheral);
    peripheral.start();
    std::future<HRESULT> call;
    {
        const LinkGoneBeforeTheCallLooks steps(false);
        const ClosesTheHandle closing(device);
        call = std::async(std::launch::async, [device] { return BleTest::countServices(device); });
        ASSERT_EQ(std::future_status::ready, call.wait_for(kBound)) << "the call waits for a link";
        // Its one attempt set up a link that went: no link came of it.
        EXPECT_EQ(kNotConnected, call.get());
        EXPECT_TRUE(steps.linkGivenUp());

        EXPECT_EQ(kOneServiceListed, BleTest::countServices(device)) << "the next call's link";
    }
    EXPECT_EQ((std::vector<std::string>{}), peripheral.finish());
}

TEST(LinkUpAndGoneTest, ACallThatBeganDuringTheAttemptIsServedByTheNextAttempt)
{
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    ScriptedPeripheral peripheral(bus.path() + "/" + kAddress);
    linkThatGoesAtOnce(peripheral);
    linkThatStays(peripheral);
    peripheral.start();
    std::future<HRESULT> call;
    {
        // The handle's first attempt begins as it opens; the call comes
        // while that attempt is held.
        LinkGoneBeforeTheCallLooks steps(true);
        const HANDLE device = openDevice();
        ASSERT_NE(INVALID_HANDLE_VALUE, device);
        const ClosesTheHandle closing(device);
        ASSERT_TRUE(steps.attemptHeld()) << "the first attempt connects";
        bool waits = false;
        call = BleTest::callThatWaits(device, waits);
        ASSERT_TRUE(waits) << "the call waits for the link";
        steps.releaseAttempt();

        ASSERT_EQ(std::future_status::ready, call.wait_for(kBound))
            << "the call waits for a link that no attempt brings";
        EXPECT_EQ(kOneServiceListed, call.get()) << "the second attempt's link";
        EXPECT_TRUE(steps.linkGivenUp());
    }
    EXPECT_EQ((std::vector<std::string>{}), peripheral.finish());
}
