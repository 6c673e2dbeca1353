/*
 * Tests VantixSmartcardConnectionImpl over a FakeWQToken installed by ReaderTest, comparing the
 * commands the token receives ("power on", "power off", "transmit <apdu>") with what each
 * connection call should send. Creating a connection powers the card on, reset powers it off and
 * on, close powers it off and marks it closed, and destruction powers it off again whatever the
 * state. Token-library errors become InternalErrorException with the token's message, logged once
 * at Debug level, while parser and other errors pass through unchanged. getSmartcardStatus follows
 * the outcome of the last power-on, and a failed power-off on close still leaves the connection
 * closed.
 */
#include "VantixSmartcardConnectionImpl.h"
#include "VantixSmartcardReaderImpl.h"

#include "Smartcard/CommandApdu.h"
#include "wq/VantixException.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Exception.h>

#include "FakeWQToken.h"
#include "HexText.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixSmartcardConnectionImpl;
using trevalk::Smartcard::VantixSmartcardReaderImpl;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::Smartcard::Vantix::IWQToken;
using trevalk::Smartcard::Vantix::VantixException;
using trevalk::Smartcard::Vantix::WQCommunicationException;
using trevalk::test::bytesFromHex;
using trevalk::test::Commands;
using trevalk::test::FakeWQToken;
using trevalk::test::hexFromBytes;
using trevalk::test::LogCapture;
using trevalk::test::recordWith;

namespace
{

using Connection = Poco::SharedPtr<SmartcardReader::SmartcardConnection>;

// Builds a command APDU from spaced hex text.
CommandApdu command(const std::string& text)
{
    const trevalk::test::Bytes data = bytesFromHex(text);
    return CommandApdu(data.data(), data.size());
}

// A four-byte header alone is an ISO 7816 case-1 command: no data and no expected length.
const char* const kSelect = "00 A4 04 00";

class VantixSmartcardConnectionImplTest : public trevalk::test::ReaderTest
{
protected:
    /// A connection as the driver gets it, from a new reader over a new
    /// token; the token's record is cleared of the connection's power-on.
    Connection connect()
    {
        // Each call installs a new fake token; the reader is destroyed on return, yet the returned
        // connection still works over the token.
        token = &installToken();
        VantixSmartcardReaderImpl reader;
        Connection connection = reader.connectToSmartcard();
        // The connection's own power-on is checked and taken here, so tests start from an empty
        // record.
        EXPECT_EQ(Commands({"power on"}), token->take());
        return connection;
    }

    // Set by connect() and null before it, so tests must call connect() before touching it.
    FakeWQToken::Record* token = nullptr;
};

TEST_F(VantixSmartcardConnectionImplTest, CommandSequencesSeenByTheToken)
{
    const std::string transmit = std::string("transmit ") + kSelect;
    const struct
    {
        // steps are applied in order to a connection just created; expected includes the
        // creation's power-on.
        const char* name;
        std::vector<std::string> steps;
        Commands expected;
    } rows[] = {
        {"create", {}, {"power on"}},
        {"the driver's connect: create, reset", {"reset"}, {"power on", "power off", "power on"}},
        {"close", {"close"}, {"power on", "power off"}},
        {"reset of a closed connection powers on only",
         {"close", "reset"},
         {"power on", "power off", "power on"}},
        {"a second close powers off again", {"close", "close"}, {"power on", "power off", "power off"}},
        {"release of an open connection", {"release"}, {"power on", "power off"}},
        {"the driver's disconnect: close, release",
         {"close", "release"},
         {"power on", "power off", "power off"}},
        {"transceive", {"transceive"}, {"power on", transmit}},
        {"the driver's whole session",
         {"reset", "transceive", "transceive", "close", "release"},
         {"power on", "power off", "power on", transmit, transmit, "power off", "power off"}},
    };
    // Each row gets its own token and reader, so one row's commands never show in another's
    // record.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto& record = installToken();
        VantixSmartcardReaderImpl driverReader;
        // A reset of a closed connection sends no power-off, but a release after close sends one:
        // the destructor powers off whatever the state.
        Connection connection = driverReader.connectToSmartcard();
        for (const std::string& step : row.steps)
        {
            if (step == "reset")
                EXPECT_EQ("3B 80 01 81", hexFromBytes(connection->reset().serialize()));
            else if (step == "close")
                connection->close();
            else if (step == "transceive")
                EXPECT_EQ("90 00", hexFromBytes(connection->transceive(command(kSelect)).serialize()));
            else if (step == "release")
                connection = nullptr;
            else
                FAIL() << "unknown step " << step;
        }
        // take returns the record and empties it.
        EXPECT_EQ(row.expected, record.take());
    }
}

TEST_F(VantixSmartcardConnectionImplTest, TransceiveSendsTheReEncodedCommandAndReturnsTheResponseWhole)
{
    const struct
    {
        // command is what the caller passes, sent what the token receives after the connection
        // re-encodes it, response what the token answers.
        const char* command;
        const char* sent;
        const char* response;
    } rows[] = {
        {"00 A4 04 00", "00 A4 04 00", "90 00"},
        // Extended lengths that fit the short format leave in the short format.
        {"00 B0 00 00 00 00 64", "00 B0 00 00 64", "6F 03 84 01 AA 90 00"},
        {"00 88 00 00 00 00 02 AA BB 00 00", "00 88 00 00 00 00 02 AA BB 00 00", "6A 82"},
    };
    Connection connection = connect();
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.command);
        // Sets the fake's answer to the next transmits; the whole of it, data and status, must
        // come back.
        token->response = bytesFromHex(row.response);
        EXPECT_EQ(row.response, hexFromBytes(connection->transceive(command(row.command)).serialize()));
        EXPECT_EQ(Commands({std::string("transmit ") + row.sent}), token->take());
    }
}

TEST_F(VantixSmartcardConnectionImplTest, TokenErrorsBecomeInternalErrorsWithTheTokensMessage)
{
    const std::string transmit = std::string("transmit ") + kSelect;
    const struct
    {
        const char* name;
        // failing names the fake command to fail once; the other fields give what the caught
        // exception says and the connection's state and commands after it.
        const char* failing;
        std::function<void(FakeWQToken::Record&, const char*)> fail;
        std::function<void(SmartcardReader::SmartcardConnection&)> action;
        const char* message;
        bool closedAfter;
        int statusAfter;
        Commands seen;
    } rows[] = {
        {"transceive, error status",
         "transmit",
         [](auto& t, const char* c) { t.failNext(c, IWQToken::Exception("Invalid APDU", 8)); },
         [](auto& c) { c.transceive(command(kSelect)); },
         "Invalid APDU",
         false,
         0,
         {transmit}},
        {"transceive, no reply",
         "transmit",
         [](auto& t, const char* c) { t.failNext(c, WQCommunicationException("no response from token")); },
         [](auto& c) { c.transceive(command(kSelect)); },
         "no response from token",
         false,
         0,
         {transmit}},
        {"reset, power-off error status",
         "power off",
         [](auto& t, const char* c) { t.failNext(c, IWQToken::Exception("Smart-card error", 2)); },
         [](auto& c) { c.reset(); },
         "Smart-card error",
         false,
         0,
         {"power off"}},
        {"reset, power-on error status",
         "power on",
         [](auto& t, const char* c)
         { t.failNext(c, IWQToken::Exception("Smart-card was not initialized", 3)); },
         [](auto& c) { c.reset(); },
         "Smart-card was not initialized",
         true,
         1,
         {"power off", "power on"}},
        {"reset, power-on not sent",
         "power on",
         [](auto& t, const char* c) { t.failNext(c, WQCommunicationException("can't send data")); },
         [](auto& c) { c.reset(); },
         "can't send data",
         true,
         1,
         {"power off", "power on"}},
        {"reset, unknown status",
         "power on",
         [](auto& t, const char* c) { t.failNext(c, IWQToken::Exception("Unknown status", 42)); },
         [](auto& c) { c.reset(); },
         "Unknown status",
         true,
         1,
         {"power off", "power on"}},
        // A failed power-off on close still closes the connection.
        {"close, bad reply frame",
         "power off",
         [](auto& t, const char* c) { t.failNext(c, WQCommunicationException("inavlid package")); },
         [](auto& c) { c.close(); },
         "inavlid package",
         true,
         0,
         {"power off"}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new connection per row; the failure is armed after it, so the connection's own
        // power-on succeeds.
        Connection connection = connect();
        row.fail(*token, row.failing);
        // Capture starts after the connect, so the count below holds only the failing action's
        // lines.
        LogCapture capture;
        try
        {
            row.action(*connection);
            ADD_FAILURE() << "the token error was not raised";
        }
        catch (const trevalk::InternalErrorException& e)
        {
            EXPECT_STREQ(row.message, e.what());
            // The caught exception must not also be a VantixException: the token's error is
            // translated, not passed on inside another type.
            EXPECT_EQ(nullptr, dynamic_cast<const VantixException*>(&e))
                << "the token's own exception escaped";
        }
        // The translated error is logged once, at Debug level.
        const std::string line = recordWith(capture, std::string("InternalErrorException: ") + row.message);
        EXPECT_NE(std::string::npos, line.find(", Debug")) << line;
        EXPECT_EQ(1u, capture.count("InternalErrorException: "));
        EXPECT_EQ(row.closedAfter, connection->isClosed());
        EXPECT_EQ(row.statusAfter, connection->getSmartcardStatus());
        EXPECT_EQ(row.seen, token->take());
    }
}

TEST_F(VantixSmartcardConnectionImplTest, ParserErrorsPassThroughUnchanged)
{
    Connection connection = connect();

    // A one-byte response is too short to hold a status word; the parser's
    // InvalidParameterException reaches the caller untranslated and the connection stays open.
    token->response = bytesFromHex("90");
    try
    {
        connection->transceive(command(kSelect));
        ADD_FAILURE() << "a one-byte response was accepted";
    }
    catch (const trevalk::InvalidParameterException& e)
    {
        EXPECT_STREQ("wrong length (1)", e.what());
    }
    EXPECT_FALSE(connection->isClosed());

    // The card is powered when its answer-to-reset turns out malformed.
    token->atr = bytesFromHex("3B 80 01");
    try
    {
        connection->reset();
        ADD_FAILURE() << "a truncated answer-to-reset was accepted";
    }
    catch (const trevalk::LengthException& e)
    {
        // The parser needs at least 4 bytes; this ATR has 3.
        EXPECT_STREQ("invalid buffer size ('3'). Expected at least 4.", e.what());
    }
    EXPECT_FALSE(connection->isClosed());
    // Status 0, since the power-on succeeded and only parsing its ATR failed.
    EXPECT_EQ(0, connection->getSmartcardStatus());
}

TEST_F(VantixSmartcardConnectionImplTest, ErrorsThatAreNoTokenErrorsPassThroughUnchanged)
{
    const struct
    {
        const char* failing;
        std::function<void(SmartcardReader::SmartcardConnection&)> action;
    } rows[] = {
        {"transmit", [](auto& c) { c.transceive(command(kSelect)); }},
        {"power off", [](auto& c) { c.close(); }},
        {"power on", [](auto& c) { c.reset(); }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.failing);
        Connection connection = connect();
        // An exception type the token library does not throw is used, to show the translation
        // covers only token errors.
        token->failNext(row.failing, trevalk::InvalidParameterException("not from the token library"));
        LogCapture capture;
        try
        {
            row.action(*connection);
            ADD_FAILURE() << "the error was not raised";
        }
        catch (const trevalk::InternalErrorException&)
        {
            ADD_FAILURE() << "translated as a token error";
        }
        catch (const trevalk::InvalidParameterException& e)
        {
            EXPECT_STREQ("not from the token library", e.what());
        }
        // Errors passed through are not logged as InternalErrorException.
        EXPECT_EQ(0u, capture.count("InternalErrorException: "));
    }
}

TEST_F(VantixSmartcardConnectionImplTest, AClosedConnectionRefusesTransceiveUntilItIsReset)
{
    Connection connection = connect();
    connection->close();
    // Drops the power-off of close, so the record below starts empty.
    token->take();
    LogCapture capture;

    try
    {
        connection->transceive(command(kSelect));
        ADD_FAILURE() << "a closed connection sent a command";
    }
    catch (const trevalk::InvalidStateException& e)
    {
        EXPECT_STREQ("connection already closed", e.what());
    }
    // The refusal is logged with its full type name and message, and nothing is sent.
    EXPECT_TRUE(capture.contains("trevalk::InvalidStateException: connection already closed"));
    EXPECT_TRUE(token->take().empty());

    // Reset reopens a closed connection with a power-on alone, since the card is already off.
    connection->reset();
    EXPECT_FALSE(connection->isClosed());
    EXPECT_EQ("90 00", hexFromBytes(connection->transceive(command(kSelect)).serialize()));
    EXPECT_EQ(Commands({"power on", std::string("transmit ") + kSelect}), token->take());
}

TEST_F(VantixSmartcardConnectionImplTest, StatusFollowsThePowerOns)
{
    Connection connection = connect();
    // 0 after the power-on of creation.
    EXPECT_EQ(0, connection->getSmartcardStatus());
    connection->reset();
    EXPECT_EQ(0, connection->getSmartcardStatus());

    token->failNext("power on", IWQToken::Exception("Smart-card error", 2));
    EXPECT_THROW(connection->reset(), trevalk::InternalErrorException);
    // 1 after a failed power-on, and the reset also closed the connection.
    EXPECT_EQ(1, connection->getSmartcardStatus());
    // A power-off leaves the status as it was.
    connection->close();
    EXPECT_EQ(1, connection->getSmartcardStatus());

    // The first successful power-on afterwards brings the status back to 0.
    connection->reset();
    EXPECT_EQ(0, connection->getSmartcardStatus());
}

TEST_F(VantixSmartcardConnectionImplTest, AFailedPowerOffOnCloseStillClosesTheConnection)
{
    Connection connection = connect();
    connection->reset();
    token->take();
    // Fails for the close and for the destruction that follows.
    token->failNext("power off", IWQToken::Exception("Smart-card error", 2), 2);
    LogCapture capture;

    try
    {
        connection->close();
        ADD_FAILURE() << "the failed power-off was not reported";
    }
    catch (const trevalk::InternalErrorException& e)
    {
        EXPECT_STREQ("Smart-card error", e.what());
    }
    EXPECT_TRUE(capture.contains("InternalErrorException: Smart-card error"));

    // Closed for everything above it: the driver's next connect is not refused.
    EXPECT_TRUE(connection->isClosed());
    EXPECT_THROW(connection->transceive(command(kSelect)), trevalk::InvalidStateException);
    // Only the power-off of close was sent; the refused transceive sent nothing.
    EXPECT_EQ(Commands({"power off"}), token->take());

    // Destroying it powers off once more, which fails again and is dropped.
    EXPECT_NO_THROW(connection = nullptr);
    EXPECT_EQ(Commands({"power off"}), token->take());

    // The driver builds a new reader and connects again over the same token.
    VantixSmartcardReaderImpl nextReader;
    Connection next = nextReader.connectToSmartcard();
    EXPECT_EQ("3B 80 01 81", hexFromBytes(next->reset().serialize()));
    EXPECT_FALSE(next->isClosed());
    // The new reader's connect sends a power-on, then the reset sends power-off and power-on, all
    // to the same token.
    EXPECT_EQ(Commands({"power on", "power off", "power on"}), token->take());
}

TEST_F(VantixSmartcardConnectionImplTest, AFailedPowerOffInResetLeavesTheConnectionOpen)
{
    Connection connection = connect();
    token->failNext("power off", IWQToken::Exception("Smart-card error", 2));

    // The power-off fails, so the reset stops before its power-on.
    EXPECT_THROW(connection->reset(), trevalk::InternalErrorException);
    // Not a close: the card may still be powered, and transceive still goes to it.
    EXPECT_FALSE(connection->isClosed());
    connection->transceive(command(kSelect));
    // The transmit goes out although the reset failed: the connection stayed open.
    EXPECT_EQ(Commands({"power off", std::string("transmit ") + kSelect}), token->take());
}

TEST_F(VantixSmartcardConnectionImplTest, ConstructionAndDestructionLogTheConnectionsAddress)
{
    auto& record = installToken();
    LogCapture capture;
    std::string expectedAddress;
    {
        // Built straight from the manager's token, without a reader: construction powers on and
        // leaving the scope powers off.
        VantixSmartcardConnectionImpl connection(manager().getToken());
        EXPECT_FALSE(connection.isClosed());
        // The address as it should appear in the log: "this: 0x" followed by lower-case hex.
        expectedAddress =
            "this: 0x" + trevalk::test::hexFromNumber(reinterpret_cast<std::uintptr_t>(&connection), 1,
                                                      trevalk::test::HexCase::Lower);
    }
    EXPECT_EQ(Commands({"power on", "power off"}), record.take());

    std::vector<std::string> addresses;
    for (const std::string& line : capture.records())
    {
        // Only lines carrying an address are checked; each must come from the Vantix reader logger
        // at Trace level.
        const std::size_t at = line.find("this: 0x");
        if (at == std::string::npos)
            continue;
        EXPECT_NE(std::string::npos, line.find("trevalk.Smartcard.Reader.Vantix")) << line;
        EXPECT_NE(std::string::npos, line.find(", Trace")) << line;
        // The address is cut from "this: 0x" up to the next comma.
        addresses.push_back(line.substr(at, line.find(',', at) - at));
    }
    // Exactly two such lines, one from construction and one from destruction.
    ASSERT_EQ(2u, addresses.size());
    EXPECT_EQ(expectedAddress, addresses[0]) << "the address in lower-case hex";
    EXPECT_EQ(expectedAddress, addresses[1]);

    // The power operations write no tracer lines; the others do.
    EXPECT_TRUE(capture.contains("--> trevalk::Smartcard::VantixSmartcardConnectionImpl::close"));
    EXPECT_FALSE(capture.contains("::powerOn"));
    EXPECT_FALSE(capture.contains("::powerOff"));
}

} // namespace
