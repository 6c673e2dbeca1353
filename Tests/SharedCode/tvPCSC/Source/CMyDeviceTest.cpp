// The reader device's request handlers through the framework host's objects:
// the device is created by CMyDevice::CreateInstance on a host driver, its
// queue by OnPrepareHardware, and requests are host requests.
#include "CMyDevice.h"
#include "ActiveReaderConfig.h"
#include "PendingRequests.h"

#include "FakeIoRequest.h"
#include "HostedDeviceSupport.h"
#include "LogCapture.h"

#include "winsmcrd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using trevalk::platform::com::ComPtr;
using trevalk::platform::framework::HostRequest;
using trevalk::platform::framework::RequestCompletion;
using trevalk::test::FakeIoRequest;
using trevalk::test::word;
using namespace trevalk::windows::pcsc;

namespace
{
// The statuses the handlers are expected to complete with, compared as the raw HRESULT each
// completion carries.
const HRESULT kNoMedia = static_cast<HRESULT>(0xC0000178);
const HRESULT kNotSupported = static_cast<HRESULT>(0x80070032);
const HRESULT kGenFailure = static_cast<HRESULT>(0x8007001F);
const HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);

// Copies exactly length bytes, so a length one past the visible letters keeps the terminating
// zero: text("trevalk", 8) is the seven letters plus the NUL that the vendor-name row expects.
std::vector<BYTE> text(const char* value, size_t length)
{
    return std::vector<BYTE>(value, value + length);
}

/// A request that no queue has seen, for the input and output steps alone.
ComPtr<HostRequest> bareRequest(std::vector<BYTE> input, SIZE_T outputLength)
{
    // attach adopts the new request's only reference without adding one, so the returned pointer
    // alone owns it and frees it when it goes out of scope.
    return ComPtr<HostRequest>::attach(new HostRequest(0x310008, std::move(input), outputLength, {}));
}

// HostedDevice supplies the device under test and the send and submit helpers; send hands back the
// completion, while submit hands back the request so a test can see whether it was parked.
class CMyDeviceTest : public ::testing::Test, public trevalk::test::HostedDevice
{
protected:
    // Parked requests are cancelled before the reader configuration is cleared, so no request and
    // no active token carries into the next test.
    ~CMyDeviceTest() override
    {
        cancelParkedRequests();
        ActiveReaderConfig::reset();
    }

    /// Hands a request that records how it is completed to the default queue.
    void deliver(FakeIoRequest& request, ULONG code)
    {
        // Goes through the queue's callback as the host would, so the request is dispatched by its
        // code and may be parked instead of completed; the FakeIoRequest then records how and when
        // it is completed.
        auto queue = device->defaultQueue();
        queue->callback()->OnDeviceIoControl(queue.get(), &request, code, 0, 0);
    }
};
} // namespace

TEST_F(CMyDeviceTest, CreatesAPowerPolicyOwningReaderDevice)
{
    // The fixture has already run CreateInstance; these checks read what it set: power-policy
    // ownership and a single interface, the smart-card reader class.
    EXPECT_TRUE(init->powerPolicyOwner());
    ASSERT_EQ(1u, device->deviceInterfaces().size());
    EXPECT_EQ(GUID_DEVINTERFACE_SMARTCARD_READER, device->deviceInterfaces()[0]);
    // Each null argument on its own is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, CMyDevice::CreateInstance(nullptr, init.get()));
    EXPECT_EQ(E_INVALIDARG, CMyDevice::CreateInstance(driver.get(), nullptr));
}

// Every control code, attribute and value without a token: status, count, bytes.
TEST_F(CMyDeviceTest, DispatchTableWithoutAToken)
{
    // Each row sends one request and expects its status, a byte count equal to the expected
    // output's size (so every failing row must report zero bytes) and the bytes themselves. With
    // no token, the requests that need the card (cold or warm reset, protocol, transmit and the
    // ATR attribute) end in kNoMedia, while the reader's own attributes still answer and a short
    // output gives kGenFailure.
    const struct
    {
        const char* name;
        ULONG code;
        std::vector<BYTE> input;
        SIZE_T outputLength;
        HRESULT status;
        std::vector<BYTE> output;
    } cases[] = {
        {"vendor name", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00010100), 64, S_OK, text("trevalk", 8)},
        {"vendor name cut", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00010100), 4, S_OK, text("trev", 4)},
        {"vendor name without output", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00010100), 0, kGenFailure, {}},
        {"ifd type", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00010101), 64, S_OK, text("Quenlor 0001", 13)},
        {"friendly name", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x7FFF0003), 64, S_OK,
         text("trevalk Quenlor", 16)},
        {"characteristics", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00060150), 4, S_OK, word(0)},
        {"current protocol", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00080201), 8, S_OK, word(2)},
        {"device unit", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x7FFF0001), 4, S_OK, word(0)},
        {"device unit short output", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x7FFF0001), 3, kGenFailure, {}},
        {"atr without connection", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00090303), 64, kNoMedia, {}},
        {"unknown attribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x00010102), 64, kNotSupported, {}},
        {"attribute without input", IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 64, kNotSupported, {}},
        {"attribute short input", IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x00, 0x01, 0x01}, 64, kNotSupported, {}},
        {"set in use", IOCTL_SMARTCARD_SET_ATTRIBUTE, word(0x7FFF0002), 0, S_OK, {}},
        {"set other", IOCTL_SMARTCARD_SET_ATTRIBUTE, word(0x7FFF0001), 0, kNotSupported, {}},
        {"state", IOCTL_SMARTCARD_GET_STATE, {}, 4, S_OK, word(1)},
        {"state without output", IOCTL_SMARTCARD_GET_STATE, {}, 0, kGenFailure, {}},
        {"power down", IOCTL_SMARTCARD_POWER, word(0), 0, S_OK, {}},
        {"cold reset", IOCTL_SMARTCARD_POWER, word(1), 64, kNoMedia, {}},
        {"warm reset", IOCTL_SMARTCARD_POWER, word(2), 64, kNoMedia, {}},
        {"power 3", IOCTL_SMARTCARD_POWER, word(3), 64, kNotSupported, {}},
        {"power without input", IOCTL_SMARTCARD_POWER, {}, 64, kNotSupported, {}},
        {"set protocol T=1", IOCTL_SMARTCARD_SET_PROTOCOL, word(2), 4, kNoMedia, {}},
        {"set protocol T=0|T=1", IOCTL_SMARTCARD_SET_PROTOCOL, word(3), 4, kNoMedia, {}},
        {"transmit",
         IOCTL_SMARTCARD_TRANSMIT,
         {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00},
         64,
         kNoMedia,
         {}},
        {"is absent", IOCTL_SMARTCARD_IS_ABSENT, {}, 0, S_OK, {}},
        {"confiscate", IOCTL_SMARTCARD_CONFISCATE, {}, 0, kNotSupported, {}},
        {"eject", IOCTL_SMARTCARD_EJECT, {}, 0, kNotSupported, {}},
        {"swallow", IOCTL_SMARTCARD_SWALLOW, {}, 0, kNotSupported, {}},
        {"last error", IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4, kNotSupported, {}},
        {"perf counter", IOCTL_SMARTCARD_GET_PERF_CNTR, {}, 4, kNotSupported, {}},
        {"unknown code", 0x31FFFC, {}, 0, kNotSupported, {}},
    };
    // Rows run in order on one device; none of them sets a token, so later rows see the same empty
    // state.
    for (const auto& entry : cases)
    {
        const RequestCompletion done = send(entry.code, entry.input, entry.outputLength);
        EXPECT_EQ(entry.status, done.status) << entry.name;
        EXPECT_EQ(entry.output.size(), done.information) << entry.name;
        EXPECT_EQ(entry.output, done.output) << entry.name;
    }
    // Checked once after every row: none of these requests may add to reports.
    EXPECT_TRUE(reports.empty());
}

// Control codes in upper-case hex, the values that requests carry in
// lower-case hex (a missing value, -1, as its 32-bit ULONG).
TEST_F(CMyDeviceTest, DebugLinesShowCodesAndValuesInHex)
{
    // The capture starts before the sends so their debug lines are recorded. The three requests
    // are an unknown code, a get-attribute for 0x7FFF0003, and a power request with no input,
    // which getInt turns into -1 and which is therefore logged as 0xffffffff.
    trevalk::test::LogCapture capture;
    send(0x31FFFC, {}, 0);
    send(IOCTL_SMARTCARD_GET_ATTRIBUTE, word(0x7FFF0003), 64);
    send(IOCTL_SMARTCARD_POWER, {}, 64);
    for (const char* line :
         {"IOCTL: code 0x31FFFC, ", "IOCTL: code 0x310008, ", "get attribute: attribute ID 0x7fff0003, ",
          "IOCTL: code 0x310004, ", "power: 0xffffffff, "})
        EXPECT_TRUE(capture.contains(line)) << line;
}

TEST_F(CMyDeviceTest, AnIsPresentRequestWaitsAndIsCancelledOnce)
{
    // With no token active, is-present cannot be answered, so submit leaves it parked and
    // cancelable.
    auto present = submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(present->isCompleted());
    EXPECT_TRUE(present->isCancelable());
    // Cancelling must complete it with kCancelled and also empty the is-present slot, so that a
    // later token cannot complete the same request a second time.
    present->cancel();
    ASSERT_TRUE(present->isCompleted());
    EXPECT_EQ(kCancelled, present->completion().status);
    EXPECT_TRUE(pendingIsPresentRequest.isEmpty());
    EXPECT_TRUE(reports.empty());
}

// The cancel callback completes with a byte count of 0, parked or not.
TEST_F(CMyDeviceTest, ACancelledRequestIsCompletedWithInformation)
{
    // Delivered through the queue with no token, is-present is parked and stays uncompleted.
    FakeIoRequest parked;
    deliver(parked, IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(0u, parked.completionCount());
    // The parked request is cancelled through the host's cancel path; the unparked one is handed
    // straight to OnCancel without ever being in a slot. Both must end the same way.
    parked.cancel();
    FakeIoRequest unparked;
    myDevice().OnCancel(&unparked);

    for (const FakeIoRequest* request : {&parked, &unparked})
    {
        // Exactly one completion, with an explicit byte count of zero, the reference released and
        // no misuse recorded by the fake.
        EXPECT_EQ(1u, request->completionCount());
        EXPECT_EQ(kCancelled, request->status());
        EXPECT_TRUE(request->completedWithInformation());
        EXPECT_EQ(0u, request->information());
        EXPECT_TRUE(request->released());
        EXPECT_EQ(0u, request->violations());
    }
    EXPECT_TRUE(pendingIsPresentRequest.isEmpty());
}

TEST_F(CMyDeviceTest, ARemovalCompletesBothParkedRequestsAbsentFirst)
{
    // Each PnP shut-down path must empty both slots the same way.
    const struct
    {
        const char* name;
        std::function<void()> shutDown;
    } cases[] = {
        {"surprise removal", [&] { device->pnpCallback()->OnSurpriseRemoval(device.get()); }},
        {"query-remove", [&] { EXPECT_EQ(S_OK, device->pnpCallback()->OnQueryRemove(device.get())); }},
        {"query-stop", [&] { EXPECT_EQ(S_OK, device->pnpCallback()->OnQueryStop(device.get())); }},
    };
    for (const auto& entry : cases)
    {
        // Cleared first so that the is-present request below finds no token and parks.
        ActiveReaderConfig::reset();
        // Parked in the other order than they are completed in.
        FakeIoRequest present;
        deliver(present, IOCTL_SMARTCARD_IS_PRESENT);
        // A reader configuration makes a token active; only then does is-absent park, since with
        // no token it completes at once (the dispatch table's is-absent row).
        ActiveReaderConfig::set(new trevalk::Smartcard::VantixReaderConfig(1));
        FakeIoRequest absent;
        deliver(absent, IOCTL_SMARTCARD_IS_ABSENT);
        // With a token active, is-present completes at once; the one parked
        // earlier is not answered by it.
        EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status) << entry.name;
        ASSERT_EQ(0u, present.completionCount()) << entry.name;
        ASSERT_EQ(0u, absent.completionCount()) << entry.name;

        // Both parked requests must be completed with kCancelled and without a byte count, once
        // each.
        entry.shutDown();
        for (const FakeIoRequest* request : {&absent, &present})
        {
            EXPECT_EQ(1u, request->completionCount()) << entry.name;
            EXPECT_EQ(kCancelled, request->status()) << entry.name;
            // Complete with the status alone, no byte count.
            EXPECT_FALSE(request->completedWithInformation()) << entry.name;
            EXPECT_TRUE(request->released()) << entry.name;
            EXPECT_EQ(0u, request->violations()) << entry.name;
        }
        // completionOrder gives the sequence in which the fake requests were completed: is-absent
        // must come first, though it was parked second.
        EXPECT_LT(absent.completionOrder(), present.completionOrder()) << entry.name;
        EXPECT_TRUE(pendingIsAbsentRequest.isEmpty()) << entry.name;
        EXPECT_TRUE(pendingIsPresentRequest.isEmpty()) << entry.name;
        // With empty slots a second shut-down does nothing.
        entry.shutDown();
        // The second shut-down finds both slots empty, so each count stays at one.
        EXPECT_EQ(1u, present.completionCount()) << entry.name;
        EXPECT_EQ(1u, absent.completionCount()) << entry.name;
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(CMyDeviceTest, StateWithATokenButNoConnectionIsSwallowed)
{
    // State 3 is SCARD_SWALLOWED: a token is known but no card connection is open, so a transmit
    // still finds no media.
    ActiveReaderConfig::set(new trevalk::Smartcard::VantixReaderConfig(1));
    const RequestCompletion state = send(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(word(3), state.output);
    EXPECT_EQ(kNoMedia, send(IOCTL_SMARTCARD_TRANSMIT, {2, 0, 0, 0, 8, 0, 0, 0, 0x00}, 64).status);
}

TEST_F(CMyDeviceTest, GetIntReadsTheFirstLittleEndianWordOrGivesMinusOne)
{
    const struct
    {
        std::vector<BYTE> input;
        LONG expected;
    } cases[] = {
        {{0x03, 0x03, 0x09, 0x00}, 0x00090303},
        {{0x02, 0x00, 0xFF, 0x7F, 0x99}, 0x7FFF0002},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x01, 0x00, 0x00}, -1},
        {{}, -1},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(entry.expected, myDevice().getInt(bareRequest(entry.input, 0).get()));
}

TEST_F(CMyDeviceTest, SetStringCutsTheTextToTheOutputLength)
{
    // The rows fix how setString cuts the text: outputs of 64 and 8 both get the 8 bytes of
    // "trevalk" with its NUL, 4 gets "trev" with no terminator, and 0 completes with kGenFailure
    // and no bytes.
    const struct
    {
        SIZE_T outputLength;
        HRESULT status;
        std::string bytes;
    } cases[] = {
        {64, S_OK, std::string("trevalk", 8)},
        {8, S_OK, std::string("trevalk", 8)},
        {4, S_OK, "trev"},
        {0, kGenFailure, ""},
    };
    for (const auto& entry : cases)
    {
        auto req = bareRequest({}, entry.outputLength);
        myDevice().setString(req.get(), "trevalk", entry.outputLength);
        const RequestCompletion done = req->completion();
        EXPECT_EQ(entry.status, done.status) << entry.outputLength;
        EXPECT_EQ(entry.bytes.size(), done.information) << entry.outputLength;
        EXPECT_EQ(entry.bytes, std::string(done.output.begin(), done.output.end())) << entry.outputLength;
    }
}

TEST_F(CMyDeviceTest, SetIntWritesFourLittleEndianBytes)
{
    // The output has room for 32 bytes, but exactly four are written: 6 in little-endian order.
    auto req = bareRequest({}, 32);
    myDevice().setInt(req.get(), 6);
    EXPECT_EQ(S_OK, req->completion().status);
    EXPECT_EQ((std::vector<BYTE>{6, 0, 0, 0}), req->completion().output);
}

TEST_F(CMyDeviceTest, OutputsThatDoNotFitOrAreMissingCompleteWithGenFailure)
{
    // A 3-byte output cannot hold the int, so the request fails with zero bytes reported and no
    // part of the value written.
    auto shortOutput = bareRequest({}, 3);
    myDevice().setInt(shortOutput.get(), 1);
    EXPECT_EQ(kGenFailure, shortOutput->completion().status);
    EXPECT_EQ(0u, shortOutput->completion().information);

    // setBuffer with no output room fails the same way, even for a two-byte ATR.
    auto noOutput = bareRequest({}, 0);
    const BYTE atr[] = {0x3B, 0x00};
    myDevice().setBuffer(noOutput.get(), atr, sizeof atr);
    EXPECT_EQ(kGenFailure, noOutput->completion().status);
}
