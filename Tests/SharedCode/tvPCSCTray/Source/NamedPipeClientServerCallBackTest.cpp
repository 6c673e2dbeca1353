// The tray program's answers on the wire, to requests that the test writes on
// the pipe's socket as the reader driver's client would; the program runs
// WinMain on a thread of the test and its session-key dialog is answered
// through the probe.
#include "NamedPipeClientServerCallBack.h"
#include "LogCapture.h"
#include "OtherAccount.h"
#include "PipeTestSupport.h"
#include "ScriptedSmartCard.h"
#include "TrayProcessSupport.h"
#include "tvPCSCTray.h"

#include "TrayApplicationMessage.h"

#include <gtest/gtest.h>

using traytest::waitFor;
namespace probe = traytest::probe;

namespace
{
const char kKeyCaption[] = "tvVantix - Bluetooth Session Key Input";
const char kInfoCaption[] = "trevalk PC/SC KW7R Status - Info";

// A transceive block (2) with a session-key query: type 1 and the token's name.
const std::string kQuery = std::string("\x02\x09\x00\x00\x00\x01tvVantix", 14);
// A response block (3) whose data is a response message (0x82) without a key.
const std::string kEmptyKeyAnswer = std::string("\x03\x01\x00\x00\x00\x82", 6);
// A response block with 0x82 and the six digits: data length 7.
std::string answerWith(const std::string& digits)
{
    return std::string("\x03\x07\x00\x00\x00\x82", 6) + digits;
}

class TrayPipeTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(mTray.start()); }

    /// Sends request on the pipe from a thread of its own.
    std::future<traytest::WireReply> send(const std::string& request)
    {
        const std::string pipeDir = mEnvironment.pipeDir();
        return std::async(std::launch::async,
                          [pipeDir, request] { return traytest::exchangeOnTrayPipe(pipeDir, request); });
    }

    HWND waitForKeyDialog()
    {
        const auto dialog = probe::waitForWindow(kKeyCaption, 20000);
        EXPECT_TRUE(dialog.has_value());
        return dialog ? dialog->handle : nullptr;
    }

    static HWND control(HWND dialog, int id) { return probe::control(dialog, id)->handle; }

    /// Types text into the dialog's edit field and presses Enter there.
    static void typeAndPressEnter(HWND dialog, const std::string& text)
    {
        probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), text);
        probe::pressKey(control(dialog, IDC_SESSION_KEY_EDIT), probe::Key::Return);
    }

    static traytest::WireReply reply(std::future<traytest::WireReply>& pending)
    {
        EXPECT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(40)));
        return pending.get();
    }

    traytest::TrayEnvironment mEnvironment;
    ScriptedSmartCard mService{TRAY_READER_NAME};
    traytest::RunningTray mTray;
};
} // namespace

TEST_F(TrayPipeTest, AQueryIsAnsweredWithTheTypedKeyAndCancelOrEscapeAnswerNoKey)
{
    auto pending = send(kQuery);
    HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    typeAndPressEnter(dialog, "482915");
    traytest::WireReply answer = reply(pending);
    ASSERT_TRUE(answer.connected);
    EXPECT_EQ(answerWith("482915"), answer.bytes);
    EXPECT_TRUE(answer.closed);

    // Cancel and Escape answer with the empty key, never the one before.
    for (bool escape : {false, true})
    {
        pending = send(kQuery);
        dialog = waitForKeyDialog();
        ASSERT_NE(nullptr, dialog);
        probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), "999");
        if (escape)
            probe::pressKey(control(dialog, IDC_SESSION_KEY_EDIT), probe::Key::Escape);
        else
            probe::click(control(dialog, IDCANCEL));
        answer = reply(pending);
        EXPECT_EQ(kEmptyKeyAnswer, answer.bytes) << (escape ? "Escape" : "Cancel");
        EXPECT_TRUE(answer.closed);
    }
}

TEST_F(TrayPipeTest, AQueryOfAnotherAccountIsRefusedBeforeAnyDialogAndTheDriversIsAnswered)
{
    if (!OtherAccount::available())
        GTEST_SKIP() << "a client of another account needs the tests to run as root";
    // The folders on the way are open, as a system install makes them.
    ASSERT_EQ(0, ::chmod(mEnvironment.root().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(mEnvironment.pipeDir().c_str(), 01777));
    std::vector<std::string> sockets;
    if (DIR* dir = ::opendir(traytest::trayPipeFolder(mEnvironment.pipeDir()).c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).find(".sock") != std::string::npos)
                sockets.push_back(traytest::trayPipeFolder(mEnvironment.pipeDir()) + "/" + entry->d_name);
        ::closedir(dir);
    }
    ASSERT_EQ(1u, sockets.size());

    // Refused by the socket's file; and with the file open to every account,
    // dropped by the tray before it reads the query.
    EXPECT_EQ(OtherAccount::kRefused, OtherAccount::connectAndSend(sockets[0], kQuery));
    ASSERT_EQ(0, ::chmod(sockets[0].c_str(), 0666));
    EXPECT_EQ(OtherAccount::kClosedUnanswered, OtherAccount::connectAndSend(sockets[0], kQuery));
    EXPECT_FALSE(probe::waitForWindow(kKeyCaption, 300).has_value())
        << "the query of another account was shown";

    // The driver's query (root, the local system account) is answered.
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    typeAndPressEnter(dialog, "482916");
    EXPECT_EQ(answerWith("482916"), reply(pending).bytes);
}

TEST_F(TrayPipeTest, OkOnAnEmptyFieldAnswersTheTypeByteAlone)
{
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    probe::click(control(dialog, IDOK));
    EXPECT_EQ(kEmptyKeyAnswer, reply(pending).bytes);
}

TEST_F(TrayPipeTest, TheCloseButtonKeepsTheQueryOpenAndTheMenuWorksMeanwhile)
{
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    probe::close(dialog);
    // The window thread is not blocked by the open dialog: Info opens and closes.
    ASSERT_TRUE(mTray.openMenu(WM_LBUTTONDOWN).has_value());
    ASSERT_TRUE(probe::chooseMenuItem(IDM_ABOUT));
    const auto info = probe::waitForWindow(kInfoCaption, 10000);
    ASSERT_TRUE(info.has_value());
    probe::pressKey(info->handle, probe::Key::Escape);
    ASSERT_TRUE(waitFor([&] { return !probe::window(info->handle).has_value(); }, traytest::kWait));

    EXPECT_EQ(std::future_status::timeout, pending.wait_for(std::chrono::milliseconds(0)));
    ASSERT_TRUE(probe::window(dialog).has_value());
    EXPECT_EQ(RGB(255, 255, 255), probe::window(dialog)->background);
    probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), "007");
    probe::click(control(dialog, IDOK));
    EXPECT_EQ(std::string("\x03\x04\x00\x00\x00\x82"
                          "007",
                          9),
              reply(pending).bytes);
}

TEST_F(TrayPipeTest, AResponseTypeSentAsARequestGetsTheErrorBlock)
{
    for (const char* type : {"\x82", "\xFF"})
    {
        auto pending = send(traytest::block(2, std::string(type) + "key"));
        const traytest::WireReply answer = reply(pending);
        // Error block (0xFF), length 15, "invalid request" without a terminator.
        EXPECT_EQ(std::string("\xFF\x0F\x00\x00\x00", 5) + "invalid request", answer.bytes);
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_FALSE(probe::waitForWindow(kKeyCaption, 0).has_value());
}

TEST_F(TrayPipeTest, AnUnknownTypeOrAnEmptyRequestGetsNoReplyAndTheNextQueryIsStillAnswered)
{
    for (const std::string& request : {traytest::block(2, "\x07"), traytest::block(2, "")})
    {
        auto pending = send(request);
        const traytest::WireReply answer = reply(pending);
        EXPECT_TRUE(answer.connected);
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ("", answer.bytes);
    }
    EXPECT_FALSE(probe::waitForWindow(kKeyCaption, 0).has_value());

    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    typeAndPressEnter(dialog, "135790");
    EXPECT_EQ(answerWith("135790"), reply(pending).bytes);
}

TEST_F(TrayPipeTest, ExitWhileTheDialogIsOpenRemovesTheIconAndEndsAfterTheAnswer)
{
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    ASSERT_TRUE(mTray.openMenu().has_value());
    ASSERT_TRUE(probe::chooseMenuItem(IDM_EXIT));
    EXPECT_TRUE(waitFor([] { return !traytest::trayIcon().has_value(); }, traytest::kWait));
    // The hidden window is gone, but WinMain waits for the open dialog before
    // the pipe server and the objects that the dialog uses go.
    EXPECT_TRUE(waitFor([&] { return !probe::window(mTray.window()).has_value(); }, traytest::kWait));
    EXPECT_EQ(std::future_status::timeout, mTray.result().wait_for(std::chrono::milliseconds(500)));
    typeAndPressEnter(dialog, "123456");
    EXPECT_EQ(answerWith("123456"), reply(pending).bytes);
    ASSERT_EQ(std::future_status::ready, mTray.result().wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, mTray.result().get());
}

TEST_F(TrayPipeTest, TheTypedKeyIsInNoLogLineAndTheDialogLeavesNoObjectsBehind)
{
    trevalk::test::LogCapture capture(8);
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    typeAndPressEnter(dialog, "604817");
    EXPECT_EQ(answerWith("604817"), reply(pending).bytes);

    EXPECT_TRUE(waitFor(
        []
        {
            const probe::ObjectCounts counts = probe::objectCounts();
            return counts.brushes == 0 && counts.bitmaps == 0;
        },
        traytest::kWait))
        << probe::objectCounts().brushes << " brushes, " << probe::objectCounts().bitmaps << " bitmaps";
    const std::vector<std::string> records = capture.records();
    ASSERT_FALSE(records.empty());
    for (const std::string& record : records)
        EXPECT_EQ(std::string::npos, record.find("604817")) << record;
}

TEST_F(TrayPipeTest, AQueryWhileTheDialogIsOpenFindsNoFreeInstanceAndFailsOnTheDriversSide)
{
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    // The program offers one pipe instance; the open dialog holds it.
    trevalk::NamedPipeClientServer driver(trevalk::NamedPipeClientServer::PIPE_NAME);
    const std::string query =
        trevalk::windows::pcsc::TrayApplicationMessage::QuerySessionKey("tvVantix").serialize();
    EXPECT_EQ("named pipe not available",
              PipeTest::messageOf<trevalk::IOException>([&] { driver.transceive(query); }));
    ASSERT_TRUE(probe::window(dialog).has_value());
    typeAndPressEnter(dialog, "246810");
    EXPECT_EQ(answerWith("246810"), reply(pending).bytes);
}

TEST(TrayPipeServerTest, ItsInstanceIsCountedWhileTheDialogOfAQueryThatCameFirstIsOpen)
{
    // WinMain starts the pipe server with this callback and counts the
    // instances that it offers before it makes its window and tray icon. A
    // driver that waits for the pipe has its query in as soon as the instance
    // exists, and its dialog may be open before the count: the window thread
    // must not wait for the user's answer, or the program shows no icon until
    // then.
    const traytest::TrayEnvironment environment;
    traytest::loadTrayTexts(LANG_ENGLISH);
    trevalk::NamedPipeClientServer server(trevalk::NamedPipeClientServer::PIPE_NAME);
    server.startListening(Poco::SharedPtr<NamedPipeClientServerCallBack>(new NamedPipeClientServerCallBack),
                          1);
    const std::string pipeDir = environment.pipeDir();
    auto pending =
        std::async(std::launch::async, [pipeDir] { return traytest::exchangeOnTrayPipe(pipeDir, kQuery); });
    const auto dialog = probe::waitForWindow(kKeyCaption, 20000);
    ASSERT_TRUE(dialog.has_value());

    auto counted = std::async(std::launch::async, [&server] { return server.offeredInstances(); });
    const bool answered = counted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const HWND edit = probe::control(dialog->handle, IDC_SESSION_KEY_EDIT)->handle;
    probe::typeText(edit, "271828");
    probe::pressKey(edit, probe::Key::Return);
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(40)));
    EXPECT_EQ(answerWith("271828"), pending.get().bytes);
    EXPECT_TRUE(answered) << "the count waited for the open dialog";
    EXPECT_EQ(1u, counted.get());
}
