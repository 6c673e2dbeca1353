/*
 * Tests VantixSmartcardReaderImpl over fake tokens installed in WQTokenManager. The reader takes
 * the manager's token on first need and then keeps it even when the manager gets another or none.
 * Before any connect the slot status reads 1 without touching the token; after it, each status
 * query powers the card on and parses the ATR. A failed power-on in the status query is logged at
 * Error level rather than thrown, while ATR parse errors pass through. Connecting without a token
 * throws NotSupportedException on each attempt, and the reader's results are logged as result
 * lines.
 */
#include "VantixSmartcardReaderImpl.h"

#include "wq/VantixException.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Exception.h>

#include "FakeWQToken.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixSmartcardReaderImpl;
using trevalk::Smartcard::Vantix::IWQToken;
using trevalk::Smartcard::Vantix::WQCommunicationException;
using trevalk::Smartcard::Vantix::WQTokenManager;
using trevalk::test::bytesFromHex;
using trevalk::test::Commands;
using trevalk::test::hexFromBytes;
using trevalk::test::LogCapture;
using trevalk::test::recordWith;

namespace
{

/// A pointer as result lines write it, worked out with printf.
std::string hexAddress(const void* pointer)
{
    // %p output depends on the C library, so the expected text is formatted the same way the log
    // formats it.
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

class VantixSmartcardReaderImplTest : public trevalk::test::ReaderTest
{
};

TEST_F(VantixSmartcardReaderImplTest, ANewReaderReportsNoCardWithoutAskingForTheToken)
{
    auto& token = installToken();
    VantixSmartcardReaderImpl reader;

    const SmartcardReader::SlotStatus status = reader.getSlotStatus();

    // 1 means no card; the query sent nothing to the token.
    EXPECT_EQ(1, status.getCardState());
    EXPECT_TRUE(token.take().empty());
    // The token was not taken either: a token set now is the one the reader connects to.
    auto& later = installToken();
    const auto connection = reader.connectToSmartcard();
    // The connect goes to the token installed after the status query, so the reader had not
    // fetched one yet.
    EXPECT_EQ(Commands({"power on"}), later.take());
    EXPECT_TRUE(token.take().empty());
}

TEST_F(VantixSmartcardReaderImplTest, AfterConnectingTheSlotStatusPowersTheCardOnAndHoldsItsAtr)
{
    auto& token = installToken();
    token.atr = bytesFromHex("3B 80 01 81");
    VantixSmartcardReaderImpl reader;
    Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection = reader.connectToSmartcard();
    token.take();

    const SmartcardReader::SlotStatus status = reader.getSlotStatus();

    // 0 means card present, with the ATR the fake was given.
    EXPECT_EQ(0, status.getCardState());
    EXPECT_EQ("3B 80 01 81", hexFromBytes(status.getAtr().serialize()));
    // Sent although a connection over the same token is open.
    EXPECT_EQ(Commands({"power on"}), token.take());
    EXPECT_FALSE(connection->isClosed());
}

TEST_F(VantixSmartcardReaderImplTest, TheTokenAndTheSlotStatusHaveTheirResultLines)
{
    installToken();
    // The address of the token in the manager, which both token result lines must show.
    const std::string address = hexAddress(WQTokenManager::instance().getToken().get());
    VantixSmartcardReaderImpl reader;
    // Capture starts after construction, so each count covers one query, connect or transaction.
    LogCapture capture;

    EXPECT_EQ(1, reader.getSlotStatus().getCardState());
    Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection = reader.connectToSmartcard();
    EXPECT_EQ(0, reader.getSlotStatus().getCardState());
    // The transaction is dropped at once; only its result line matters.
    connection->getTransaction();

    EXPECT_EQ(
        1u, capture.count("returns (SmartcardReader::SlotStatus)status = 1, VantixSmartcardReaderImpl.cpp("));
    EXPECT_EQ(
        1u, capture.count("returns (SmartcardReader::SlotStatus)status = 0, VantixSmartcardReaderImpl.cpp("));
    // Both the manager's and the reader's lines show the same token, each logged once although the
    // reader needs the token more than once.
    EXPECT_EQ(
        1u, capture.count("returns (std::shared_ptr<IWQToken>)token = " + address + ", WQTokenManager.cpp("));
    EXPECT_EQ(1u, capture.count("returns (std::shared_ptr<Vantix::IWQToken>)mToken = " + address +
                                ", VantixSmartcardReaderImpl.cpp("));
    EXPECT_EQ(1u, capture.count("returns (Poco::SharedPtr<SmartcardReader::SmartcardConnection>)"
                                "VantixSmartcardConnectionImpl::open(instanceToken()) = " +
                                hexAddress(connection.get())));
    EXPECT_EQ(1u, capture.count("returns (Poco::SharedPtr<SmartcardReader::SmartcardConnection::Transaction>)"
                                "transaction = 0x"));
}

TEST_F(VantixSmartcardReaderImplTest, ATokenErrorOnPowerOnGivesNoCardAndAnErrorLine)
{
    const struct
    {
        const char* name;
        std::function<void(trevalk::test::FakeWQToken::Record&)> fail;
        const char* line;
    } rows[] = {
        {"error status", [](auto& t) { t.failNext("power on", IWQToken::Exception("Smart-card error", 2)); },
         "Can't turn power on secure element ( Smart-card error) "},
        {"no reply",
         [](auto& t) { t.failNext("power on", WQCommunicationException("no response from token")); },
         "Can't turn power on secure element ( no response from token) "},
        {"bad frame", [](auto& t) { t.failNext("power on", WQCommunicationException("inavlid package")); },
         "Can't turn power on secure element ( inavlid package) "},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row gets a new token and reader; the failure is armed after the connect, so it hits
        // the status query's power-on.
        auto& token = installToken();
        VantixSmartcardReaderImpl reader;
        reader.connectToSmartcard();
        token.take();
        row.fail(token);
        LogCapture capture;

        const SmartcardReader::SlotStatus status = reader.getSlotStatus();

        // The failure gives status 1, no card, instead of an exception.
        EXPECT_EQ(1, status.getCardState());
        EXPECT_EQ(Commands({"power on"}), token.take());
        // The token's message sits in the parentheses, on an Error line from the Vantix reader
        // logger.
        const std::string line = recordWith(capture, row.line);
        EXPECT_NE(std::string::npos, line.find(", Error")) << line;
        EXPECT_NE(std::string::npos, line.find("trevalk.Smartcard.Reader.Vantix")) << line;
        // The failure is reported, not thrown: nothing is logged as a throw.
        EXPECT_FALSE(capture.contains("Exception: "));
    }
}

TEST_F(VantixSmartcardReaderImplTest, AMalformedAtrFromTheSlotStatusPassesThrough)
{
    auto& token = installToken();
    VantixSmartcardReaderImpl reader;
    reader.connectToSmartcard();
    // Set after the connect, so only the status query's power-on returns the ATR with a wrong
    // check character.
    token.atr = bytesFromHex("3B 80 01 80");

    try
    {
        reader.getSlotStatus();
        ADD_FAILURE() << "a wrong check character was accepted";
    }
    catch (const trevalk::InvalidDataException& e)
    {
        EXPECT_STREQ("atr checksum character (tck) is invalid", e.what());
    }
}

TEST_F(VantixSmartcardReaderImplTest, WithoutATokenConnectingIsNotSupported)
{
    LogCapture capture;
    VantixSmartcardReaderImpl reader;

    // Two attempts show that a failure keeps no state: each one throws and is logged.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            reader.connectToSmartcard();
            ADD_FAILURE() << "connected without a token";
        }
        catch (const trevalk::NotSupportedException& e)
        {
            EXPECT_STREQ("TVWQToken was not created", e.what());
        }
    }
    EXPECT_EQ(2u, capture.count("NotSupportedException: TVWQToken was not created"));
    // Still no token: the slot is empty and nothing was kept.
    EXPECT_EQ(1, reader.getSlotStatus().getCardState());
}

TEST_F(VantixSmartcardReaderImplTest, TheReaderKeepsTheTokenItFirstFound)
{
    auto& first = installToken();
    VantixSmartcardReaderImpl reader;
    // instanceToken takes the manager's token the first time it is called.
    const std::shared_ptr<IWQToken> taken = reader.instanceToken();
    EXPECT_EQ(manager().getToken(), taken);

    auto& second = installToken();
    // A token installed later is ignored: the reader returns the one it took.
    EXPECT_EQ(taken, reader.instanceToken());
    const auto connection = reader.connectToSmartcard();
    reader.getSlotStatus();
    // The connect and the status query both go to the first token.
    EXPECT_EQ(Commands({"power on", "power on"}), first.take());
    EXPECT_TRUE(second.take().empty());

    // The manager letting go leaves the reader's token alive.
    manager().setToken(nullptr);
    // The reader's own reference keeps the token alive and present after the manager drops it.
    EXPECT_EQ(0, reader.getSlotStatus().getCardState());
    EXPECT_EQ(Commands({"power on"}), first.take());
}

TEST_F(VantixSmartcardReaderImplTest, ConnectingToTheReaderIsNotSupported)
{
    installToken();
    LogCapture capture;
    VantixSmartcardReaderImpl reader;
    try
    {
        // The reader does not support a connection to itself; the call throws
        // NotSupportedException and logs it.
        reader.connectToReader();
        ADD_FAILURE() << "connectToReader returned";
    }
    catch (const trevalk::NotSupportedException& e)
    {
        EXPECT_STREQ("", e.what());
    }
    EXPECT_TRUE(capture.contains("NotSupportedException: "));
}

TEST_F(VantixSmartcardReaderImplTest, AFailedPowerOnLeavesNoConnection)
{
    auto& token = installToken();
    token.failNext("power on", IWQToken::Exception("Smart-card was not initialized", 3));
    VantixSmartcardReaderImpl reader;

    try
    {
        reader.connectToSmartcard();
        ADD_FAILURE() << "connected although the power-on failed";
    }
    catch (const trevalk::InternalErrorException& e)
    {
        EXPECT_STREQ("Smart-card was not initialized", e.what());
    }
    // No connection was made, so none is powered off when it goes.
    EXPECT_EQ(Commands({"power on"}), token.take());
    // The token is kept: the next attempt goes to it.
    EXPECT_FALSE(reader.connectToSmartcard()->isClosed());
    EXPECT_EQ(Commands({"power on", "power off"}), token.take());
}

} // namespace
