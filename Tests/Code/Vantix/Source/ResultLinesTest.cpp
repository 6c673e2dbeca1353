// Result lines at trace level: the answer-to-reset and response values as hex,
// the pipe's results as sizes that never show the key they may carry, and no
// result line at all below trace level.
#include "BlockNamedPipe.h"
#include "NamedPipeClientServer.h"
#include "TrayApplicationMessage.h"
#include "VantixSmartcardConnectionImpl.h"
#include "VantixSmartcardReaderImpl.h"

#include "Smartcard/Atr.h"
#include "Smartcard/CommandApdu.h"
#include "Smartcard/SmartcardReader.h"

#include "FakeWQToken.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"
#include "ScriptedTray.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using trevalk::BlockNamedPipe;
using trevalk::NamedPipeClientServer;
using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixSmartcardReaderImpl;
using trevalk::Smartcard::iso7816::Atr;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::test::bytesFromHex;
using trevalk::test::LogCapture;
namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;

namespace
{

// 13 characters: its answer message is 14 bytes (type 82 and the text).
const char* const kKey = "TYPEDKEY-4711";
// The first eight of its bytes in hex, as a hex result line would show them.
const char* const kKeyHex = "54 59 50 45 44 4B 45 59";

class ResultLinesTest : public trevalk::test::ReaderTest
{
protected:
    /// One session-key question and its answer over the channel; the tray's
    /// side parses the question as the tray program does.
    std::string askForTheKey()
    {
        trevalk::test::ScriptedTray tray(trevalk::test::ScriptedTray::typed(kKey));
        NamedPipeClientServer client(NamedPipeClientServer::PIPE_NAME);
        const std::string key = Message::QuerySessionKeyResponse::parse(
                                    client.transceive(Message::QuerySessionKey("tvVantix").serialize()))
                                    .getSessionKey();
        EXPECT_TRUE(tray.waitForRequests(1));
        for (const std::string& request : tray.requests())
            Message::QuerySessionKey::parse(request);
        return key;
    }

    /// The card calls, each with the result line that it writes ("6A 82" is
    /// the token's answer to every command, "3B 80 01 81" its answer-to-reset).
    struct CardCall
    {
        const char* name;
        std::function<void()> call;
        std::string line;
    };
    std::vector<CardCall> cardCalls()
    {
        trevalk::test::FakeWQToken::Record& token = installToken();
        token.response = bytesFromHex("6A 82");
        VantixSmartcardReaderImpl reader;
        mConnection = reader.connectToSmartcard();
        const auto command = bytesFromHex("00 A4 04 00");
        mCommand.reset(new CommandApdu(command.data(), command.size()));
        // TD1 80 and TD2 01: T=0 and T=1, so TCK = 80 ^ 80 ^ 01 = 01.
        const std::string atr = bytesFromHex<std::string>("3B 80 80 01 01");
        return {
            {"Atr::Create", [atr] { Atr::Create(atr); }, "returns (Atr)atr = 3B 80 80 01 01, Atr.cpp("},
            {"SlotStatus::getAtr", [atr] { SmartcardReader::SlotStatus(Atr::Create(atr)).getAtr(); },
             "returns (iso7816::Atr)iso7816::Atr(*mAtr) = 3B 80 80 01 01, SmartcardReaderSlotStatus.cpp("},
            {"connection reset", [this] { mConnection->reset(); },
             "returns (iso7816::Atr)powerCycle() = 3B 80 01 81, VantixSmartcardConnectionImpl.cpp("},
            {"connection transceive", [this] { mConnection->transceive(*mCommand); },
             "returns (iso7816::ResponseApdu)iso7816::ResponseApdu(response.data(), response.size()) = 6A "
             "82, "
             "VantixSmartcardConnectionImpl.cpp("},
            {"transaction transceive", [this] { mConnection->getTransaction()->transceive(*mCommand); },
             "returns (iso7816::ResponseApdu)mConnection->transceive(command) = 6A 82, "
             "VantixSmartcardConnectionTransactionImpl.cpp("},
        };
    }

    PipeTest::TempPipeDirectory mPipes;
    Poco::SharedPtr<SmartcardReader::SmartcardConnection> mConnection;
    std::unique_ptr<CommandApdu> mCommand;
};

} // namespace

TEST_F(ResultLinesTest, CardResultsShowTheirBytesInHex)
{
    LogCapture capture(8);
    for (const CardCall& c : cardCalls())
    {
        capture.clear();
        c.call();
        EXPECT_EQ(1u, capture.count(c.line)) << c.name;
    }
}

TEST_F(ResultLinesTest, PipeResultsShowSizesButNeverTheKeyOrTheTokenName)
{
    LogCapture capture(8);
    EXPECT_EQ(kKey, askForTheKey());
    const char* const expected[] = {
        // Server: the question, a request block of 9 bytes holding 01 and "tvVantix".
        "returns (Poco::AutoPtr<NamedPipeClientServerListeningServiceTask>)task = "
        "NamedPipeClientServerListeningServiceTask_",
        "returns (trevalk::BlockNamedPipe::Block)block = type 2, data (not shown, 9 bytes), "
        "BlockNamedPipe.cpp(",
        "returns (QuerySessionKey)message = (not shown, 8 bytes), TrayApplicationMessage.cpp(",
        "returns (std::size_t)writeTo(out, sessionKey) = 14, TrayApplicationMessage.cpp(",
        // Client: the answer block of 14 bytes, from the pipe up to the message.
        "returns (std::string)buffer = (not shown, 14 bytes), NamedPipe.cpp(",
        "returns (std::string)bytes = (not shown, 14 bytes), BlockNamedPipe.cpp(",
        "returns (trevalk::BlockNamedPipe::Block)block = type 3, data (not shown, 14 bytes), "
        "BlockNamedPipe.cpp(",
        "returns (std::string)answer.getData() = (not shown, 14 bytes), NamedPipeClientServerImpl.cpp(",
        "returns (QuerySessionKeyResponse)response = (not shown, 13 bytes), TrayApplicationMessage.cpp(",
    };
    for (const char* line : expected)
        EXPECT_TRUE(capture.contains(line)) << line;
    for (const std::string& record : capture.records())
    {
        EXPECT_EQ(std::string::npos, record.find(kKey)) << record;
        EXPECT_EQ(std::string::npos, record.find(kKeyHex)) << record;
        EXPECT_EQ(std::string::npos, record.find("tvVantix")) << record;
    }
}

TEST_F(ResultLinesTest, BelowTraceLevelNoResultLineIsWritten)
{
    LogCapture capture(7);
    for (const CardCall& c : cardCalls())
        c.call();
    EXPECT_EQ(kKey, askForTheKey());
    EXPECT_EQ(0u, capture.count("returns ("));
}
