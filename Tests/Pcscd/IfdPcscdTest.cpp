// The IFD handler in a real pcscd (in the foreground, with a private
// reader.conf), used by a PC/SC client over libpcsclite. The handler runs the
// driver with a fake card (Tests/Drivers/FakeCardDriver.cpp), which the test
// inserts and removes through the card's control socket.
#include "HexText.h"
#include "PcscClient.h"
#include "PrivatePcscd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using trevalk::test::PcscClient;

namespace
{
const char kFriendlyName[] = "trevalk Quenlor 0001";
const char kReader[] = "trevalk Quenlor 0001 00 00";
const unsigned long kWaitMs = 10000;

/// The fake card's answer-to-reset.
const PcscClient::Bytes kAtr = {0x3B, 0x80, 0x01, 0x81};

class IfdPcscdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!PrivatePcscd::canLoadOurLibraries(&why))
            GTEST_SKIP() << why;
        mControlPath = mDirectory.path() + "/card.sock";
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_FAKE_CARD_DRIVER, 1);
        ::setenv("TREVALK_FAKE_CARD_CONTROL", mControlPath.c_str(), 1);
        pcscd.reset(new PrivatePcscd(kFriendlyName, TREVALK_IFD_HANDLER));
        client.reset(new PcscClient());
        ASSERT_TRUE(BleTest::waitFor(
            [&]
            {
                struct stat st;
                return ::stat(mControlPath.c_str(), &st) == 0;
            },
            std::chrono::milliseconds(kWaitMs)))
            << "pcscd did not open the reader; see " << log();
    }

    /// pcscd stops the orderly way, closing the reader (the driver's
    /// teardown), and ends by itself.
    void TearDown() override
    {
        if (pcscd)
        {
            EXPECT_EQ(pcscd->stop(), "") << log();
        }
    }

    std::string log() const { return PrivatePcscd::fileText(pcscd->logPath()); }

    /// Inserts or removes the fake card in pcscd's process.
    void card(const char* action)
    {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, mControlPath.c_str(), sizeof(address.sun_path) - 1);
        const ssize_t sent = ::sendto(s, action, std::strlen(action), 0,
                                      reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(s);
        ASSERT_EQ(sent, static_cast<ssize_t>(std::strlen(action)));
    }

    /// Inserts the card and connects with T=1.
    void insertAndConnect()
    {
        card("insert");
        unsigned long protocol = 0;
        ASSERT_EQ(client->connectWhenPresent(kReader, PcscClient::kProtocolT1, kWaitMs, protocol),
                  PcscClient::kSuccess)
            << log();
        ASSERT_EQ(protocol, PcscClient::kProtocolT1);
    }

    BleTest::TempDirectory mDirectory;
    std::string mControlPath;
    std::unique_ptr<PrivatePcscd> pcscd;
    std::unique_ptr<PcscClient> client;
};

TEST_F(IfdPcscdTest, TheReaderIsListedUnderItsPcscdNameAndFollowsTheCard)
{
    std::vector<std::string> readers;
    ASSERT_EQ(client->listReaders(readers), PcscClient::kSuccess);
    EXPECT_EQ(readers, std::vector<std::string>{kReader});

    PcscClient::ReaderState state;
    ASSERT_EQ(client->waitForState(kReader, PcscClient::kStateEmpty, kWaitMs, state), PcscClient::kSuccess);
    EXPECT_FALSE(state.eventState & PcscClient::kStatePresent);

    // Each change is reported as an event to a client that waits for it.
    card("insert");
    ASSERT_EQ(client->getStatusChange(kReader, state.eventState & ~PcscClient::kStateChanged, kWaitMs, state),
              PcscClient::kSuccess);
    EXPECT_TRUE(state.eventState & PcscClient::kStatePresent)
        << trevalk::test::hexFromNumber(state.eventState, 1, trevalk::test::HexCase::Lower);
    EXPECT_EQ(state.atr, kAtr);

    card("remove");
    ASSERT_EQ(client->getStatusChange(kReader, state.eventState & ~PcscClient::kStateChanged, kWaitMs, state),
              PcscClient::kSuccess);
    EXPECT_TRUE(state.eventState & PcscClient::kStateEmpty)
        << trevalk::test::hexFromNumber(state.eventState, 1, trevalk::test::HexCase::Lower);

    PcscClient::ReaderState unknown;
    EXPECT_EQ(client->getStatusChange("trevalk Quenlor 0001 01 00", PcscClient::kStateUnaware, 0, unknown),
              PcscClient::kUnknownReader);
}

TEST_F(IfdPcscdTest, TheCardAnswersCommandsOfEverySize)
{
    insertAndConnect();
    std::string name;
    unsigned long state = 0;
    unsigned long protocol = 0;
    PcscClient::Bytes atr;
    ASSERT_EQ(client->status(name, state, protocol, atr), PcscClient::kSuccess);
    EXPECT_EQ(name, kReader);
    EXPECT_EQ(protocol, PcscClient::kProtocolT1);
    EXPECT_EQ(atr, kAtr);

    // The fake card answers each command with its own bytes and 90 00.
    for (std::size_t n :
         {std::size_t(0), std::size_t(5), std::size_t(255), std::size_t(300), std::size_t(4096)})
    {
        const PcscClient::Bytes command =
            n == 0 ? PcscClient::Bytes{0x00, 0xA4, 0x04, 0x00} : PcscClient::commandWithData(n);
        PcscClient::Bytes expected = command;
        expected.insert(expected.end(), {0x90, 0x00});
        PcscClient::Bytes response;
        ASSERT_EQ(client->transmit(command, response), PcscClient::kSuccess) << n << " data bytes";
        EXPECT_EQ(response, expected) << n << " data bytes";
    }

    // A warm reset gives the same answer-to-reset and the card goes on.
    ASSERT_EQ(client->reconnect(PcscClient::kProtocolT1, PcscClient::kResetCardAction, protocol),
              PcscClient::kSuccess);
    ASSERT_EQ(client->status(name, state, protocol, atr), PcscClient::kSuccess);
    EXPECT_EQ(atr, kAtr);
    PcscClient::Bytes response;
    ASSERT_EQ(client->transmit(PcscClient::commandWithData(5), response), PcscClient::kSuccess);
    EXPECT_EQ(client->disconnect(PcscClient::kUnpowerCard), PcscClient::kSuccess);
}

TEST_F(IfdPcscdTest, BadRequestsFailCleanlyAndTheReaderGoesOn)
{
    unsigned long protocol = 0;
    EXPECT_EQ(client->connect(kReader, PcscClient::kProtocolT1, protocol), PcscClient::kNoSmartcard);
    EXPECT_EQ(client->connect("trevalk Quenlor 0001 01 00", PcscClient::kProtocolT1, protocol),
              PcscClient::kUnknownReader);

    insertAndConnect();
    PcscClient::Bytes response;
    // Room for fewer bytes than the answer: an error, no bytes.
    EXPECT_EQ(client->transmit(PcscClient::commandWithData(5), response, 8), PcscClient::kInsufficientBuffer);
    EXPECT_TRUE(response.empty());
    // A command shorter than a header goes to the driver as it is and comes back.
    ASSERT_EQ(client->transmit({0x00, 0xB0}, response), PcscClient::kSuccess);
    EXPECT_EQ(response, (PcscClient::Bytes{0x00, 0xB0, 0x90, 0x00}));

    // The card leaves: the handle reports it, and a new card is used again.
    card("remove");
    PcscClient::ReaderState state;
    ASSERT_EQ(client->waitForState(kReader, PcscClient::kStateEmpty, kWaitMs, state), PcscClient::kSuccess);
    EXPECT_EQ(client->transmit(PcscClient::commandWithData(5), response), PcscClient::kRemovedCard);
    client->disconnect(PcscClient::kLeaveCard);
    insertAndConnect();
    ASSERT_EQ(client->transmit(PcscClient::commandWithData(5), response), PcscClient::kSuccess);
    EXPECT_EQ(response.size(), PcscClient::commandWithData(5).size() + 2);
}
} // namespace
