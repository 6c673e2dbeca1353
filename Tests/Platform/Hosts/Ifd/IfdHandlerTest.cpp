// The IFD handler loaded as pcscd loads it, running a driver with a fake card
// (Tests/Drivers/FakeCardDriver.cpp) in the framework host.
extern "C"
{
#include <ifdhandler.h>
#include <reader.h>
}

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../../../Support/WaitFor.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace
{
// The only logical unit the fixture opens; the tests use 0x10000 as one that was never opened.
const DWORD kLun = 0;

// Entry points of the IFD handler, typed with decltype from the ifdhandler.h prototypes, so a
// pointer cannot drift from its declared signature.
struct Handler
{
    void* library = nullptr;
    decltype(&IFDHCreateChannelByName) createChannelByName = nullptr;
    decltype(&IFDHCreateChannel) createChannel = nullptr;
    decltype(&IFDHCloseChannel) closeChannel = nullptr;
    decltype(&IFDHGetCapabilities) getCapabilities = nullptr;
    decltype(&IFDHSetCapabilities) setCapabilities = nullptr;
    decltype(&IFDHSetProtocolParameters) setProtocolParameters = nullptr;
    decltype(&IFDHPowerICC) powerICC = nullptr;
    decltype(&IFDHTransmitToICC) transmitToICC = nullptr;
    decltype(&IFDHControl) control = nullptr;
    decltype(&IFDHICCPresence) iccPresence = nullptr;
};

// A failed lookup is recorded by gtest, and the ASSERT returns only from this helper.
template <typename Function> void bind(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    ASSERT_NE(function, nullptr) << name << " is not exported";
}

class IfdHandlerTest : public ::testing::Test
{
protected:
    // Points the handler at the fake card driver, loads the handler privately (RTLD_LOCAL) so
    // every entry is reached through dlsym, then opens unit kLun.
    void SetUp() override
    {
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_FAKE_CARD_DRIVER, 1);
        h.library = ::dlopen(TREVALK_IFD_HANDLER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h.library, nullptr) << ::dlerror();
        bind(h.library, "IFDHCreateChannelByName", h.createChannelByName);
        bind(h.library, "IFDHCreateChannel", h.createChannel);
        bind(h.library, "IFDHCloseChannel", h.closeChannel);
        bind(h.library, "IFDHGetCapabilities", h.getCapabilities);
        bind(h.library, "IFDHSetCapabilities", h.setCapabilities);
        bind(h.library, "IFDHSetProtocolParameters", h.setProtocolParameters);
        bind(h.library, "IFDHPowerICC", h.powerICC);
        bind(h.library, "IFDHTransmitToICC", h.transmitToICC);
        bind(h.library, "IFDHControl", h.control);
        bind(h.library, "IFDHICCPresence", h.iccPresence);
        char device[] = "/dev/null";
        // The device name goes in a writable array because the parameter is not const.
        ASSERT_EQ(h.createChannelByName(kLun, device), IFD_SUCCESS);
        // This must follow the channel's creation: bindFakeCard uses RTLD_NOLOAD, so it finds the
        // driver only once the handler has loaded it.
        bindFakeCard();
    }

    void TearDown() override
    {
        // Skipped when SetUp failed before the lookup.
        if (h.closeChannel != nullptr)
            h.closeChannel(kLun);
    }

    // The fake card's controls, in the driver library that the host loaded.
    void bindFakeCard()
    {
        // dlclose drops only this lookup's reference. The pointers stay usable while the handler
        // keeps the driver loaded, which is why a test that closes and reopens the channel binds
        // them again.
        void* driver = ::dlopen(TREVALK_FAKE_CARD_DRIVER, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(driver, nullptr) << "the handler did not load the driver";
        bind(driver, "FakeCardSetPresent", setPresent);
        bind(driver, "FakeCardJournal", journal);
        bind(driver, "FakeCardHoldPower", holdPower);
        bind(driver, "FakeCardHeldPowerRequests", heldPowerRequests);
        bind(driver, "FakeCardHardwarePrepared", hardwarePrepared);
        ::dlclose(driver);
    }

    /// A power-up of the card that the driver holds (FakeCardHoldPower) until
    /// holdPower(false), on a thread of its own: its response.
    std::future<RESPONSECODE> heldPowerUp()
    {
        // The card must be present and the hold set before the call, so the power-up reaches the
        // driver and stays there.
        setPresent(true);
        holdPower(true);
        return std::async(std::launch::async,
                          [this]
                          {
                              UCHAR atr[MAX_ATR_SIZE];
                              DWORD length = sizeof atr;
                              return h.powerICC(kLun, IFD_POWER_UP, atr, &length);
                          });
    }

    // Returns the ATR cut to the length the handler wrote back.
    std::vector<UCHAR> powerUp(DWORD action = IFD_POWER_UP)
    {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof atr;
        EXPECT_EQ(h.powerICC(kLun, action, atr, &length), IFD_SUCCESS);
        return std::vector<UCHAR>(atr, atr + length);
    }

    // The ATR the handler keeps from the last power-up; after a power-down it is empty.
    std::vector<UCHAR> keptAtr()
    {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof atr;
        EXPECT_EQ(h.getCapabilities(kLun, TAG_IFD_ATR, &length, atr), IFD_SUCCESS);
        return std::vector<UCHAR>(atr, atr + length);
    }

    RESPONSECODE transmit(DWORD protocol, std::vector<UCHAR> command, std::vector<UCHAR>* response,
                          DWORD capacity = 65538)
    {
        // The receive header starts as 99, so a success shows that the handler filled in the
        // protocol. The response starts filled with 0xEE and is then cut to the returned length.
        SCARD_IO_HEADER send{protocol, 8};
        SCARD_IO_HEADER receive{99, 99};
        response->assign(capacity, 0xEE);
        DWORD length = capacity;
        const RESPONSECODE result =
            h.transmitToICC(kLun, send, command.data(), static_cast<DWORD>(command.size()), response->data(),
                            &length, &receive);
        response->resize(length);
        if (result == IFD_SUCCESS)
        {
            EXPECT_EQ(receive.Protocol, protocol);
        }
        return result;
    }

    Handler h;
    void (*setPresent)(bool) = nullptr;
    const char* (*journal)() = nullptr;
    void (*holdPower)(bool) = nullptr;
    int (*heldPowerRequests)() = nullptr;
    bool (*hardwarePrepared)() = nullptr;
};

/// Lets the driver's held power requests go when it goes, so that a call of
/// a test that failed its bound ends before the test's futures wait for it.
class LetsPowerGo
{
public:
    explicit LetsPowerGo(void (*holdPower)(bool)) : mHoldPower(holdPower) {}
    // Releases the held requests however the test ends, including a failed ASSERT. It is declared
    // after the futures, so it is destroyed before them and their blocking destructors do not wait
    // for ever.
    ~LetsPowerGo() { mHoldPower(false); }
    LetsPowerGo(const LetsPowerGo&) = delete;
    LetsPowerGo& operator=(const LetsPowerGo&) = delete;

private:
    void (*const mHoldPower)(bool);
};

// The ATR the fake card gives on each power-up and reset in these tests.
const std::vector<UCHAR> kAtr = {0x3B, 0x80, 0x01, 0x81};

TEST_F(IfdHandlerTest, PresenceFollowsTheCardAndPowerNeedsOne)
{
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_NOT_PRESENT);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    // Without a card, the power-up fails and the ATR length is set to 0.
    EXPECT_EQ(h.powerICC(kLun, IFD_POWER_UP, atr, &length), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(length, 0u);

    setPresent(true);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_PRESENT);
    setPresent(false);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_NOT_PRESENT);
}

TEST_F(IfdHandlerTest, PowerUpIsAColdResetAndResetIsWarmOnlyWhilePowered)
{
    setPresent(true);
    EXPECT_EQ(powerUp(), kAtr);
    EXPECT_EQ(keptAtr(), kAtr);
    EXPECT_EQ(powerUp(IFD_RESET), kAtr);

    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(h.powerICC(kLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(keptAtr().empty());

    EXPECT_EQ(powerUp(IFD_RESET), kAtr);
    // Power-up is cold (1) and a reset while powered is warm (2). Power-down is 0, and a reset
    // while unpowered becomes a cold power-up (1) again.
    EXPECT_STREQ(journal(), "power 1;power 2;power 0;power 1;");

    length = sizeof atr;
    // An action the handler does not know gives IFD_NOT_SUPPORTED.
    EXPECT_EQ(h.powerICC(kLun, 12345, atr, &length), IFD_NOT_SUPPORTED);
}

TEST_F(IfdHandlerTest, TransmitSendsTheHeaderAsTwo32BitValuesAndPassesExtendedApdus)
{
    setPresent(true);
    powerUp();

    std::vector<UCHAR> response;
    const std::vector<UCHAR> select = {0x00, 0xA4, 0x04, 0x00, 0x00};
    ASSERT_EQ(transmit(1, select, &response), IFD_SUCCESS);
    // The fake card echoes the command and appends the two bytes 0x90 0x00. The journal shows
    // protocol 1 sent as the 32-bit value 2, then a length of 8.
    EXPECT_EQ(response, (std::vector<UCHAR>{0x00, 0xA4, 0x04, 0x00, 0x00, 0x90, 0x00}));
    EXPECT_STREQ(journal(), "power 1;header 02 00 00 00 08 00 00 00;");

    // An extended-length command with 4096 data bytes.
    std::vector<UCHAR> update = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x10, 0x00};
    for (int index = 0; index < 4096; ++index)
        update.push_back(static_cast<UCHAR>(index));
    ASSERT_EQ(transmit(1, update, &response), IFD_SUCCESS);
    // 7 header bytes plus 4096 data bytes come back with 2 more: a response of 4105 bytes.
    ASSERT_EQ(response.size(), update.size() + 2);
    EXPECT_TRUE(std::equal(update.begin(), update.end(), response.begin()));

    // A response larger than the caller's buffer is refused, not cut.
    EXPECT_EQ(transmit(1, select, &response, 6), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(response.empty());

    // T=0 reaches the driver as mask 1, which it refuses.
    EXPECT_EQ(transmit(0, select, &response), IFD_COMMUNICATION_ERROR);
    EXPECT_NE(std::string(journal()).find("header 01 00 00 00 08 00 00 00;"), std::string::npos);
    // Protocol 40 has no mask the handler sends, so it is refused before the driver.
    EXPECT_EQ(transmit(40, select, &response), IFD_PROTOCOL_NOT_SUPPORTED);

    setPresent(false);
    EXPECT_EQ(transmit(1, select, &response), IFD_ICC_NOT_PRESENT);
}

TEST_F(IfdHandlerTest, SetProtocolPassesTheMask)
{
    EXPECT_EQ(h.setProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_ICC_NOT_PRESENT);
    setPresent(true);
    powerUp();
    EXPECT_EQ(h.setProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(h.setProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
}

TEST_F(IfdHandlerTest, ACardThatIsThereButNotPoweredIsNeverReportedAbsent)
{
    // The driver answers STATUS_NO_MEDIA for a card that is not powered as
    // for a missing one; pcscd would take IFD_ICC_NOT_PRESENT from a card
    // operation for the card's removal.
    const std::vector<UCHAR> select = {0x00, 0xA4, 0x04, 0x00, 0x00};
    std::vector<UCHAR> response;
    setPresent(true);
    for (const char* moment : {"before the first power-up", "after a power-down"})
    {
        // The card is present but unpowered, so the driver's no-media answer is mapped to a
        // communication or PTS error, never to absence.
        EXPECT_EQ(transmit(1, select, &response), IFD_COMMUNICATION_ERROR) << moment;
        EXPECT_TRUE(response.empty()) << moment;
        EXPECT_EQ(h.setProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_ERROR_PTS_FAILURE)
            << moment;
        EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_PRESENT) << moment;
        powerUp();
        ASSERT_EQ(transmit(1, select, &response), IFD_SUCCESS) << moment;
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        ASSERT_EQ(h.powerICC(kLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS) << moment;
    }

    // Without a card both report it missing.
    setPresent(false);
    EXPECT_EQ(transmit(1, select, &response), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(h.setProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_ICC_NOT_PRESENT);
}

// Each handler capability is a single byte: length 1 reads it, and length 0 gives a buffer error.
TEST_F(IfdHandlerTest, CapabilitiesOfTheHandlerAndAttributesOfTheDriver)
{
    struct Case
    {
        DWORD tag;
        UCHAR value;
    };
    for (const Case& c :
         {Case{TAG_IFD_SIMULTANEOUS_ACCESS, 1}, Case{TAG_IFD_SLOTS_NUMBER, 1}, Case{TAG_IFD_THREAD_SAFE, 0},
          Case{TAG_IFD_SLOT_THREAD_SAFE, 0}, Case{TAG_IFD_POLLING_THREAD_KILLABLE, 0}})
    {
        UCHAR value = 0xEE;
        DWORD length = 1;
        EXPECT_EQ(h.getCapabilities(kLun, c.tag, &length, &value), IFD_SUCCESS) << c.tag;
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(value, c.value) << c.tag;
        length = 0;
        EXPECT_EQ(h.getCapabilities(kLun, c.tag, &length, &value), IFD_ERROR_INSUFFICIENT_BUFFER) << c.tag;
    }

    UCHAR text[32] = {};
    DWORD length = sizeof text;
    ASSERT_EQ(h.getCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, &length, text), IFD_SUCCESS);
    // The name comes back with its terminating zero, 8 bytes. With length 4 it is cut to "trev"
    // and still succeeds, unlike a transmit response that does not fit.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), std::string("trevalk", 8));
    length = 4;
    ASSERT_EQ(h.getCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, &length, text), IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), "trev");

    length = sizeof text;
    EXPECT_EQ(h.getCapabilities(kLun, SCARD_ATTR_VENDOR_IFD_VERSION, &length, text), IFD_ERROR_TAG);
    EXPECT_EQ(h.getCapabilities(kLun, 0x0FFF, &length, text), IFD_ERROR_TAG);

    UCHAR inUse[4] = {1, 0, 0, 0};
    // 0x7FFF0002 is SCARD_ATTR_DEVICE_IN_USE. The vendor name and the slot number cannot be set.
    EXPECT_EQ(h.setCapabilities(kLun, 0x7FFF0002, sizeof inUse, inUse), IFD_SUCCESS);
    EXPECT_EQ(h.setCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, sizeof inUse, inUse), IFD_ERROR_TAG);
    EXPECT_EQ(h.setCapabilities(kLun, TAG_IFD_SLOTNUM, sizeof inUse, inUse), IFD_ERROR_TAG);
}

TEST_F(IfdHandlerTest, BadInputGetsAnErrorNotACrash)
{
    const DWORD unknown = 0x10000;
    UCHAR buffer[64] = {};
    DWORD length = sizeof buffer;
    SCARD_IO_HEADER header{1, 8};
    EXPECT_EQ(h.iccPresence(unknown), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(h.powerICC(unknown, IFD_POWER_UP, buffer, &length), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(h.getCapabilities(unknown, TAG_IFD_ATR, &length, buffer), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(h.setCapabilities(unknown, 0x7FFF0002, 4, buffer), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(h.setProtocolParameters(unknown, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_NO_SUCH_DEVICE);
    length = sizeof buffer;
    EXPECT_EQ(h.transmitToICC(unknown, header, buffer, 5, buffer, &length, &header), IFD_NO_SUCH_DEVICE);
    DWORD returned = 7;
    // Returned starts at 7, so reading 0 shows the failing call cleared it.
    EXPECT_EQ(h.control(unknown, 1, buffer, 1, buffer, 1, &returned), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(h.closeChannel(unknown), IFD_NO_SUCH_DEVICE);
    // The driver keeps its reader process-wide: one channel at a time.
    EXPECT_EQ(h.createChannel(unknown, 0), IFD_COMMUNICATION_ERROR);

    setPresent(true);
    // Null pointers give IFD_COMMUNICATION_ERROR on each call, and a transmit with no command also
    // sets the length to 0.
    EXPECT_EQ(h.getCapabilities(kLun, TAG_IFD_ATR, nullptr, buffer), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.getCapabilities(kLun, TAG_IFD_ATR, &length, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.setCapabilities(kLun, 0x7FFF0002, 4, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.powerICC(kLun, IFD_POWER_UP, nullptr, &length), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.powerICC(kLun, IFD_POWER_UP, buffer, nullptr), IFD_COMMUNICATION_ERROR);
    powerUp();
    length = sizeof buffer;
    EXPECT_EQ(h.transmitToICC(kLun, header, nullptr, 5, buffer, &length, &header), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(length, 0u);
    length = sizeof buffer;
    EXPECT_EQ(h.transmitToICC(kLun, header, buffer, 0, buffer, &length, &header), IFD_COMMUNICATION_ERROR);
    length = sizeof buffer;
    EXPECT_EQ(h.transmitToICC(kLun, header, buffer, 5, nullptr, &length, &header), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.transmitToICC(kLun, header, buffer, 5, buffer, nullptr, &header), IFD_COMMUNICATION_ERROR);
    // A null returned-length gives a different code, IFD_ERROR_NOT_SUPPORTED.
    EXPECT_EQ(h.control(kLun, 1, buffer, 1, buffer, 1, nullptr), IFD_ERROR_NOT_SUPPORTED);
    // The channel still works.
    std::vector<UCHAR> response;
    EXPECT_EQ(transmit(1, {0x00, 0xB0, 0x00, 0x00, 0x00}, &response), IFD_SUCCESS);
}

TEST_F(IfdHandlerTest, PollingWaitsForTheCardWithoutBusyPolling)
{
    RESPONSECODE (*poll)(DWORD, int) = nullptr;
    RESPONSECODE (*stop)(DWORD) = nullptr;
    // The capability's value is the function pointer itself, so the length is the pointer's size.
    DWORD length = sizeof poll;
    ASSERT_EQ(h.getCapabilities(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                reinterpret_cast<PUCHAR>(&poll)),
              IFD_SUCCESS);
    length = sizeof stop;
    ASSERT_EQ(h.getCapabilities(kLun, TAG_IFD_STOP_POLLING_THREAD, &length, reinterpret_cast<PUCHAR>(&stop)),
              IFD_SUCCESS);
    ASSERT_NE(poll, nullptr);
    ASSERT_NE(stop, nullptr);

    // A time-out cancels the parked request.
    EXPECT_EQ(poll(kLun, 50), IFD_SUCCESS);
    EXPECT_STREQ(journal(), "cancel;");

    // An insertion ends the wait.
    auto inserted = std::async(std::launch::async, [&] { return poll(kLun, 0); });
    EXPECT_EQ(inserted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    setPresent(true);
    ASSERT_EQ(inserted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(inserted.get(), IFD_SUCCESS);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_PRESENT);

    // With the card present the wait is for its removal, and stop ends it.
    auto stopped = std::async(std::launch::async, [&] { return poll(kLun, 0); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Stop cancels the parked request, which adds the second "cancel;".
    EXPECT_EQ(stop(kLun), IFD_SUCCESS);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), IFD_SUCCESS);
    EXPECT_STREQ(journal(), "cancel;cancel;");
    EXPECT_EQ(stop(0x10000), IFD_NO_SUCH_DEVICE);
}

TEST_F(IfdHandlerTest, ACallThatWaitsInTheDriverHoldsUpNeitherTheOtherCallsNorTheClose)
{
    auto powering = heldPowerUp();
    std::future<RESPONSECODE> presence, closing;
    const LetsPowerGo release(holdPower);
    // Waits until the driver holds the power-up before testing what it blocks.
    ASSERT_TRUE(trevalk::test::waitFor([&] { return heldPowerRequests() == 1; })) << "the power-up waits";

    presence = std::async(std::launch::async, [&] { return h.iccPresence(kLun); });
    ASSERT_EQ(presence.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(presence.get(), IFD_ICC_PRESENT);

    // The teardown waits for the request that the driver holds: the close
    // ends at its bound, and the teardown goes on on a thread of its own.
    const auto start = std::chrono::steady_clock::now();
    closing = std::async(std::launch::async, [&] { return h.closeChannel(kLun); });
    // The close gives up at its 10 s bound, and 11.5 s leaves room over that bound. It still ends
    // the channel, as the check of presence below shows.
    ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(11500)), std::future_status::ready);
    EXPECT_EQ(closing.get(), IFD_COMMUNICATION_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(h.iccPresence(kLun), IFD_NO_SUCH_DEVICE) << "the channel is closed";

    // Let go, the request ends and the teardown finishes.
    holdPower(false);
    ASSERT_EQ(powering.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // hardwarePrepared turns false once the teardown left running has released the device.
    EXPECT_TRUE(trevalk::test::waitFor([&] { return !hardwarePrepared(); })) << "the teardown finished";
}

TEST_F(IfdHandlerTest, AChannelIsCreatedOnlyOnceTheTeardownThatItsCloseLeftRunningHasEnded)
{
    // The driver keeps its state process-wide, as the fake card's device
    // does (hardwarePrepared): a teardown that ended after a new channel
    // had started would release that channel's device.
    using Clock = std::chrono::steady_clock;
    auto powering = heldPowerUp();
    std::future<RESPONSECODE> creating;
    const LetsPowerGo release(holdPower);
    ASSERT_TRUE(trevalk::test::waitFor([&] { return heldPowerRequests() == 1; })) << "the power-up waits";
    // The close fails at its bound, leaving the teardown running behind the held power-up.
    ASSERT_EQ(h.closeChannel(kLun), IFD_COMMUNICATION_ERROR) << "the close gives up at its bound";

    // A create while the teardown runs waits for it at most 10 s, then
    // fails and starts nothing.
    const auto start = Clock::now();
    EXPECT_EQ(h.createChannel(kLun, 0), IFD_COMMUNICATION_ERROR);
    // The create waits for the teardown for at least 10 s and less than 12 s, then gives up.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(h.iccPresence(kLun), IFD_NO_SUCH_DEVICE);

    // One that comes while the teardown runs goes on once it has ended.
    creating = std::async(std::launch::async,
                          [&]
                          {
                              char device[] = "/dev/null";
                              return h.createChannelByName(kLun, device);
                          });
    // Still blocked after 300 ms, because the teardown is still running.
    EXPECT_EQ(creating.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the create waits for the teardown";
    holdPower(false);
    ASSERT_EQ(creating.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(creating.get(), IFD_SUCCESS);
    ASSERT_EQ(powering.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // The old teardown took nothing of the new channel's (a driver starts
    // with the slot empty).
    EXPECT_TRUE(hardwarePrepared()) << "the new channel's device was released";
    setPresent(true);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(powerUp(), kAtr);
}

TEST_F(IfdHandlerTest, AHostThatEndsRightAfterACloseThatGaveUpExitsCleanly)
{
    // As pcscd may: it closes the reader, the close gives up at its bound
    // with the driver's teardown still waiting, and the process exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes tell the steps apart: 2 if the power-up was never held, 3 if the close did
    // not give up. std::exit does not unwind the block, so the future's blocking destructor never
    // runs.
    EXPECT_EXIT(
        {
            // Left held: exit does not wait for it.
            auto powering = heldPowerUp();
            if (!trevalk::test::waitFor([&] { return heldPowerRequests() == 1; }))
                std::exit(2);
            std::exit(h.closeChannel(kLun) == IFD_COMMUNICATION_ERROR ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IfdHandlerTest, ClosingEndsTheChannelAndAWaitingPoll)
{
    RESPONSECODE (*poll)(DWORD, int) = nullptr;
    DWORD length = sizeof poll;
    ASSERT_EQ(h.getCapabilities(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                reinterpret_cast<PUCHAR>(&poll)),
              IFD_SUCCESS);
    auto waiting = std::async(std::launch::async, [&] { return poll(kLun, 0); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // The close succeeds here because nothing is held, and it also ends the poll that is waiting.
    EXPECT_EQ(h.closeChannel(kLun), IFD_SUCCESS);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(h.iccPresence(kLun), IFD_NO_SUCH_DEVICE);

    // A new channel loads the driver again.
    ASSERT_EQ(h.createChannel(kLun, 0), IFD_SUCCESS);
    // Binds again, because the reopened channel loaded the driver anew.
    bindFakeCard();
    setPresent(true);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_PRESENT);
}
} // namespace
