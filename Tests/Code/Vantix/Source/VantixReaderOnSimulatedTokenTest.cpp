// The reader objects over a token that the detector set up, against the
// simulated token: slot status, the command sequences the token sees, and
// APDUs answered by its secure element.
#include "VantixDetector.h"
#include "VantixReaderConfig.h"
#include "VantixSmartcardReaderFactory.h"

#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include <trevalk/Exception.h>

#include "BuiltInCard.h"
#include "DetectorTestSupport.h"
#include "FakeWQToken.h"
#include "ViccProcess.h"
#include "VpcdBridge.h"

#include <gtest/gtest.h>

using trevalk::Simulator::BuiltInCard;
using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixDetector;
using trevalk::Smartcard::VantixReaderConfig;
using trevalk::Smartcard::VantixSmartcardReaderFactory;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::Smartcard::iso7816::ResponseApdu;
using trevalk::test::bytesFromHex;
using trevalk::test::Events;
using trevalk::test::hexFromBytes;
using namespace std::chrono_literals;

namespace
{
// The same key goes to the simulated firmware and to the session-key callback, so the detector and
// the token agree on the link key; takeCommands checks every recorded command against it.
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";

// Sends a command written as spaced hex text over the connection and returns the parsed response.
ResponseApdu transceive(SmartcardReader::SmartcardConnection& connection, const std::string& command)
{
    const trevalk::test::Bytes data = bytesFromHex(command);
    return connection.transceive(CommandApdu(data.data(), data.size()));
}

// Uses token, keys, log, options and startToken from DetectorTest; startToken must run before
// connectToken, which reaches into the token's firmware.
class VantixReaderOnSimulatedTokenTest : public trevalk::test::DetectorTest
{
protected:
    /// Starts the detector with the key the token accepts and waits until the
    /// token is reported; the token's record of commands starts empty then.
    void connectToken()
    {
        // Both sides get the key before start, so the session the detector sets up uses the key
        // the token accepts.
        token->firmware().setCurrentKey(kStoredKey);
        keys->storedKey = kStoredKey;
        // The observer is registered before start, so the first report of the token is recorded
        // and can be waited for.
        detector.addTokenObserver(observer);
        detector.setSessionKeyCallback(keys);
        detector.start();
        // An ASSERT in a void helper only returns from the helper, so a test that calls it goes on
        // after a timeout.
        ASSERT_TRUE(observer->waitFor({"A new"}));
        // This drops the commands of detection, so later takeCommands calls see only what readers
        // and connections send.
        token->firmware().clearSeenCommands();
    }

    /// The commands since the last call, as "45" or "15 <payload>"; every one
    /// must have come encrypted with the link key.
    Events takeCommands()
    {
        Events out;
        for (const auto& c : token->firmware().seenCommands())
        {
            // EXPECT rather than ASSERT, so every command is checked and the list is still built
            // in full.
            EXPECT_EQ(kStoredKey, c.keyText) << "encrypted with the link key";
            // A command with payload reads as code, space and hex payload, e.g. "15 00 A4 04 00
            // ..."; one without reads as its code alone, e.g. "45".
            const std::string code = TokenTest::codeText(c.code);
            out.push_back(c.payload.empty() ? code : code + " " + hexFromBytes(c.payload));
        }
        // Clearing here makes each call return only the commands sent since the previous call.
        token->firmware().clearSeenCommands();
        return out;
    }

    // Events are prefixed with the observer's name, which is why the waits expect "A new" and "A
    // removed".
    Poco::SharedPtr<trevalk::test::RecordingObserver> observer = trevalk::test::makeObserver("A");
    VantixDetector detector;
};

TEST_F(VantixReaderOnSimulatedTokenTest, SlotStatusWithoutAndWithAToken)
{
    startToken();
    // Created before any token was reported: the slot reads empty and connecting throws
    // NotSupportedException.
    auto early = VantixSmartcardReaderFactory::create(VantixReaderConfig(1));
    EXPECT_EQ(SmartcardReader::SlotStatus::NO_CARD, early->getSlotStatus().getCardState());
    try
    {
        early->connectToSmartcard();
        ADD_FAILURE() << "connected without a token";
    }
    catch (const trevalk::NotSupportedException& e)
    {
        EXPECT_STREQ("TVWQToken was not created", e.what());
    }
    // Neither the status query nor the failed connect reaches the token.
    EXPECT_TRUE(token->firmware().seenCommands().empty());

    connectToken();
    // Flag 0 here and 1 elsewhere; the factory test shows both give the same reader.
    auto reader = VantixSmartcardReaderFactory::create(VantixReaderConfig(0));
    EXPECT_EQ(SmartcardReader::SlotStatus::NO_CARD, reader->getSlotStatus().getCardState())
        << "a reader that has not connected yet does not know the token";
    // Creating the reader and querying its status before a connect send nothing.
    EXPECT_TRUE(takeCommands().empty());
    auto connection = reader->connectToSmartcard();
    // The connect's own power-on is discarded, so the next take holds only what the status query
    // sent.
    takeCommands();
    const SmartcardReader::SlotStatus status = reader->getSlotStatus();
    ASSERT_EQ(SmartcardReader::SlotStatus::CARD_PRESENT, status.getCardState());
    EXPECT_EQ(hexFromBytes(BuiltInCard::kAtr), hexFromBytes(status.getAtr().serialize()));
    // The status query powers the card on once more to get the ATR; "45" is the code the next test
    // names as a power-on.
    EXPECT_EQ(Events{"45"}, takeCommands());

    // The token leaves: its power-on fails, and the slot is empty.
    token->peripheral().leaveRange();
    // The expected list repeats the earlier "A new" ahead of the removal.
    ASSERT_TRUE(observer->waitFor({"A new", "A removed"}));
    EXPECT_EQ(SmartcardReader::SlotStatus::NO_CARD, reader->getSlotStatus().getCardState());
    // The status query's failed power-on is logged rather than thrown: one record at Error level,
    // the token's message in the parentheses.
    const Events errors = log.recordsWith("Can't turn power on secure element ( ");
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(", Error ")) << errors[0];
}

TEST_F(VantixReaderOnSimulatedTokenTest, ConnectResetTransceiveAndCloseAsTheTokenSeesThem)
{
    startToken();
    connectToken();
    auto reader = VantixSmartcardReaderFactory::create(VantixReaderConfig(1));

    auto connection = reader->connectToSmartcard();
    // Through this test "45" is the power-on, "50" the power-off and "15" a transmit carrying the
    // APDU.
    EXPECT_EQ(Events{"45"}, takeCommands()) << "connect powers the card on";
    EXPECT_EQ(hexFromBytes(BuiltInCard::kAtr), hexFromBytes(connection->reset().serialize()));
    // reset sends a power-off and then a power-on, and returns the new ATR.
    EXPECT_EQ((Events{"50", "45"}), takeCommands()) << "reset powers it off and on";
    transceive(*connection, "00 A4 04 00 08 F0 74 72 65 76 61 6C 6B");
    // The APDU arrives as the transmit's payload byte for byte.
    EXPECT_EQ(Events{"15 00 A4 04 00 08 F0 74 72 65 76 61 6C 6B"}, takeCommands());
    connection->close();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(Events{"50"}, takeCommands()) << "close powers it off";
    // After close, transceive throws InvalidStateException before anything is sent.
    EXPECT_THROW(transceive(*connection, "00 84 00 00 08"), trevalk::InvalidStateException);
    EXPECT_TRUE(takeCommands().empty());
    // Dropping the last reference destroys the connection, which sends a power-off even though
    // close already sent one.
    connection = nullptr;
    EXPECT_EQ(Events{"50"}, takeCommands()) << "releasing the connection powers it off once more";
}

TEST_F(VantixReaderOnSimulatedTokenTest, ApdusAreAnsweredByTheSecureElement)
{
    startToken();
    connectToken();
    auto connection = VantixSmartcardReaderFactory::create(VantixReaderConfig(1))->connectToSmartcard();
    // The reset matches what a driver does after connecting, before its first APDU.
    connection->reset();

    // These answers come from the simulated secure element, not from the fake reader: two selects
    // succeed and the read returns its data followed by 90 00.
    EXPECT_EQ("90 00",
              hexFromBytes(transceive(*connection, "00 A4 04 00 08 F0 74 72 65 76 61 6C 6B").serialize()));
    EXPECT_EQ("90 00", hexFromBytes(transceive(*connection, "00 A4 00 00 02 2F 00").serialize()));
    EXPECT_EQ("61 0C 4F 08 F0 74 72 65 76 61 6C 6B 50 00 90 00",
              hexFromBytes(transceive(*connection, "00 B0 00 00 0E").serialize()));
    // 6D 00 is the ISO 7816 status for an instruction code the card does not support.
    EXPECT_EQ("6D 00", hexFromBytes(transceive(*connection, "00 CA 00 00 00").serialize()));
}

TEST_F(VantixReaderOnSimulatedTokenTest, ApdusAreAnsweredByVicc)
{
    std::string why;
    // Skipped, with the reason, where the vicc process cannot be started.
    if (!trevalk::Simulator::ViccProcess::available(&why))
        GTEST_SKIP() << "vicc cannot run here: " << why;
    // vicc connects to the bridge's port; the bridge goes into options before startToken so the
    // token forwards APDUs to it instead of to the built-in card.
    auto bridge = std::make_shared<trevalk::Simulator::VpcdBridge>();
    trevalk::Simulator::ViccProcess vicc(bridge->port());
    ASSERT_TRUE(bridge->waitForCard(20s)) << "vicc did not connect";
    options.secureElement = bridge;
    startToken();
    connectToken();

    auto connection = VantixSmartcardReaderFactory::create(VantixReaderConfig(1))->connectToSmartcard();
    const std::string atr = connection->reset().serialize();
    // Only the first ATR byte is checked, since the rest depends on vicc; 0x3B is the ISO 7816
    // direct-convention byte.
    ASSERT_GE(atr.size(), 2u);
    EXPECT_EQ(0x3B, static_cast<unsigned char>(atr[0]));
    // GET CHALLENGE for 8 bytes answers 8 random bytes plus a 2-byte status, 10 in all; only the
    // status can be compared.
    const std::string challenge = transceive(*connection, "00 84 00 00 08").serialize();
    ASSERT_EQ(10u, challenge.size());
    EXPECT_EQ("90 00", hexFromBytes(challenge.substr(8)));
    connection->close();
}

} // namespace
