// The driver's presence tracking and internal reader against the simulated
// token: the detector's reports wake the parked presence requests, and the
// card is powered and used through the internal reader.
#include "ActiveReaderConfig.h"
#include "InternalReader.h"
#include "PendingRequests.h"
#include "VantixDetectorObserver.h"

#include "Smartcard/CommandApdu.h"

#include "BuiltInCard.h"
#include "DetectorTestSupport.h"
#include "FakeIoRequest.h"
#include "FakeWQToken.h"
#include "PresenceTestSupport.h"

#include <gtest/gtest.h>

using trevalk::Simulator::BuiltInCard;
using trevalk::Smartcard::VantixDetector;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::test::FakeIoRequest;
using trevalk::test::hexFromBytes;
using namespace trevalk::windows::pcsc;

namespace
{
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";

class DriverOnSimulatedTokenTest : public trevalk::test::DetectorTest
{
protected:
    ~DriverOnSimulatedTokenTest() override
    {
        cancelParkedRequests();
        ActiveReaderConfig::reset();
    }
};
} // namespace

TEST_F(DriverOnSimulatedTokenTest, PresenceRequestsAndTheCardFollowTheToken)
{
    startToken();
    token->firmware().setCurrentKey(kStoredKey);
    keys->storedKey = kStoredKey;

    // No token is ready yet: the is-present request waits.
    FakeIoRequest present;
    trevalk::test::park(pendingIsPresentRequest, present);

    VantixDetector detector;
    detector.addTokenObserver(new VantixDetectorObserver());
    detector.setSessionKeyCallback(keys);
    detector.start();
    // The completing thread gives its own reference back after the completion.
    ASSERT_TRUE(BleTest::waitFor([&] { return present.completionCount() == 1 && present.released(); }));
    EXPECT_EQ(S_OK, present.status());
    EXPECT_TRUE(present.released());
    ASSERT_TRUE(ActiveReaderConfig::isSet());

    // The power request: the card's answer-to-reset, then APDUs.
    InternalReader* reader = InternalReader::instance();
    EXPECT_EQ(hexFromBytes(BuiltInCard::kAtr),
              hexFromBytes(reader->connect(ActiveReaderConfig::get()).serialize()));
    const trevalk::test::Bytes selectFile =
        trevalk::test::bytesFromHex("00 A4 04 00 08 F0 74 72 65 76 61 6C 6B");
    EXPECT_EQ(
        "90 00",
        hexFromBytes(reader->transceive(CommandApdu(selectFile.data(), selectFile.size())).serialize()));

    // The token leaves: the is-absent request completes; the reader is not touched.
    FakeIoRequest absent;
    trevalk::test::park(pendingIsAbsentRequest, absent);
    token->peripheral().leaveRange();
    ASSERT_TRUE(BleTest::waitFor([&] { return absent.completionCount() == 1 && absent.released(); },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(S_OK, absent.status());
    EXPECT_TRUE(absent.released());
    EXPECT_FALSE(ActiveReaderConfig::isSet());
    EXPECT_TRUE(reader->isConnected());

    // The next cold reset drops the connection, whose token is gone.
    try
    {
        reader->disconnect();
    }
    catch (const std::exception&)
    {
    }
    EXPECT_FALSE(reader->isConnected());
    EXPECT_EQ(0u, present.violations() + absent.violations());
}
