// End to end, as a program uses the token library: start a detector, see a
// token connect, power its card and exchange APDUs with it, and see the token
// disconnect. The token is the simulated one on a private BLE bus.
#include "VantixDetector.h"
#include "VantixReaderConfig.h"
#include "VantixSmartcardReaderFactory.h"

#include "Smartcard/Atr.h"
#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"

#include "BleTestSupport.h"
#include "BuiltInCard.h"
#include "DetectorTestSupport.h"
#include "FakeWQToken.h"
#include "SimulatedToken.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using namespace trevalk::Smartcard;
using trevalk::test::hexFromBytes;

namespace
{
// Hears the token come and go; the program waits for it.
class TokenPresence : public VantixDetector::Observer
{
public:
    void handleNewToken() override { set(true); }
    void handleRemovedToken() override { set(false); }

    /// Waits up to ten seconds until the token is (or is not) there.
    bool waitUntil(bool present)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mPresent == present; });
    }

private:
    void set(bool present)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPresent = present;
        }
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mPresent = false;
};

// Keeps the link key in memory. When the token refuses the stored key, the
// user types the session key the token displays, and the link key is derived
// from it and the token's name.
class SessionKeys : public VantixDetector::SessionKeyCallback
{
public:
    explicit SessionKeys(std::string typedByUser) : mTyped(std::move(typedByUser)) {}

    std::string loadSessionKey() override { return mStored; }
    std::string syncSessionKey(const std::string& name) override
    {
        mStored = trevalk::test::deriveKey(mTyped, name);
        return mStored;
    }

private:
    std::string mTyped;
    std::string mStored;
};

iso7816::ResponseApdu send(SmartcardReader::SmartcardConnection& connection, const std::string& apdu)
{
    const std::vector<std::uint8_t> data = trevalk::test::bytesFromHex(apdu);
    return connection.transceive(iso7816::CommandApdu(data.data(), data.size()));
}
} // namespace

TEST(VantixDetectorEndToEndTest, TokenConnectsIsUsedAsACardReaderAndDisconnects)
{
    // A token in range that displays the session key 123456.
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    trevalk::Simulator::SimulatedToken::Options options;
    options.busDirectory = bus.path();
    options.settings.displayedKey = "123456";
    trevalk::Simulator::SimulatedToken token(options);
    token.start();

    // The detector finds the token, agrees on the link key and reports it.
    Poco::SharedPtr<TokenPresence> presence(new TokenPresence());
    VantixDetector detector;
    detector.addTokenObserver(presence);
    detector.setSessionKeyCallback(new SessionKeys("123456"));
    detector.start();
    ASSERT_TRUE(presence->waitUntil(true)) << "the token did not connect";

    // The token as a card reader: connect and reset the card as the driver
    // does, exchange APDUs with it, then close the connection.
    Poco::SharedPtr<SmartcardReader> reader = VantixSmartcardReaderFactory::create(VantixReaderConfig(1));
    Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection = reader->connectToSmartcard();
    const iso7816::Atr atr = connection->reset();
    EXPECT_EQ(hexFromBytes(trevalk::Simulator::BuiltInCard::kAtr), hexFromBytes(atr.serialize()));
    EXPECT_EQ(SmartcardReader::SlotStatus::CARD_PRESENT, reader->getSlotStatus().getCardState());

    EXPECT_EQ("90 00", hexFromBytes(send(*connection, "00 A4 04 00 08 F0 74 72 65 76 61 6C 6B").serialize()));
    EXPECT_EQ("90 00", hexFromBytes(send(*connection, "00 A4 00 00 02 2F 00").serialize()));
    EXPECT_EQ("61 0C 4F 08 F0 74 72 65 76 61 6C 6B 50 00 90 00",
              hexFromBytes(send(*connection, "00 B0 00 00 0E").serialize()));
    connection->close();
    EXPECT_TRUE(connection->isClosed());

    // The token goes out of range: the detector reports it gone.
    token.peripheral().leaveRange();
    EXPECT_TRUE(presence->waitUntil(false)) << "the token did not disconnect";
}
