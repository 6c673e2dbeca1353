// The tray program as a whole, WinMain on a thread of the test, driven through
// the probe as a user would: start-up texts and window name, the tray menu,
// the Info dialog with the versions, Exit, and one instance per user,
// desktop and session.
#include "EventLogRecords.h"
#include "PipeTestSupport.h"
#include "ScriptedSmartCard.h"
#include "TrayProcessSupport.h"
#include "tvPCSCTray.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using traytest::describeTrayIcon;
using traytest::waitFor;
using traytest::waitForTrayIcon;
namespace probe = traytest::probe;

namespace
{
const char kNoCardEnglish[] = "trevalk PC/SC KW7R Status - No card present";
const char kErrorEnglish[] = "trevalk PC/SC KW7R Status \xE2\x80\x93 System error";
const char kInfoCaption[] = "trevalk PC/SC KW7R Status - Info";
// A whole request block of one byte, 0xFF: a message type that passes the
// program's check and is answered with the error block.
const std::string kUnknownRequest = traytest::block(0x02, PipeTest::bytes({0xFF}));

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string userName()
{
    const passwd* user = ::getpwuid(::geteuid());
    return user ? user->pw_name : "";
}

class TrayProgramTest : public ::testing::Test
{
protected:
    /// Info from the tray menu; the dialog once it is shown.
    std::optional<probe::WindowInfo> openInfo()
    {
        if (!mTray.openMenu(WM_LBUTTONDOWN) || !probe::chooseMenuItem(IDM_ABOUT))
            return std::nullopt;
        return probe::waitForWindow(kInfoCaption, 10000);
    }

    static bool gone(HWND window)
    {
        return waitFor([&] { return !probe::window(window).has_value(); }, traytest::kWait);
    }

    /// A client of the program's pipe that sends kUnknownRequest and then
    /// neither reads nor closes; it returns once the answer waits for it to
    /// be read. No connection when a step fails.
    traytest::Connection sendAndDoNotRead()
    {
        traytest::Connection client =
            traytest::connectToTrayPipe(mEnvironment.pipeDir(), std::chrono::milliseconds(10000));
        if (!client.valid() || !client.send(kUnknownRequest) || !client.waitUntilReadable(traytest::kWait))
            return traytest::Connection();
        return client;
    }

    traytest::TrayEnvironment mEnvironment;
    ScriptedSmartCard mService{TRAY_READER_NAME};
    traytest::RunningTray mTray;
};
} // namespace

TEST_F(TrayProgramTest, StartsWithTheErrorTextThenShowsTheReaderAndEndsWithExit)
{
    // The service keeps the status thread's first query until the test has
    // seen the icon that the program starts with.
    mService.holdStatusCalls();
    ASSERT_TRUE(mTray.start());
    const auto window = probe::window(mTray.window());
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ("TVKW7RTRAY" + std::string("Default") + userName(), window->className);
    EXPECT_EQ("trevalk PC/SC KW7R Status", window->text);
    EXPECT_FALSE(window->visible);
    ASSERT_TRUE(waitFor([&] { return mService.waitingCalls() == 1; }, traytest::kWait))
        << "the status thread's first query";
    EXPECT_EQ(kErrorEnglish, traytest::trayIcon()->tip);
    EXPECT_EQ(IDI_TRAY_RED, traytest::trayIcon()->iconId) << describeTrayIcon();
    EXPECT_EQ(1, mService.statusCalls()) << "the icon has not been updated yet";
    mService.releaseStatusCalls();
    EXPECT_TRUE(waitForTrayIcon(kNoCardEnglish, IDI_TRAY_RED)) << describeTrayIcon();
    mService.setState(SCARD_STATE_PRESENT);
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Card inserted", IDI_TRAY_GREEN))
        << describeTrayIcon();
    mService.setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Card in use", IDI_TRAY_BLUE))
        << describeTrayIcon();
    EXPECT_EQ(mTray.window(), traytest::trayIcon()->window);

    EXPECT_EQ(0, mTray.exit());
    EXPECT_FALSE(traytest::trayIcon().has_value());
    EXPECT_FALSE(probe::window(mTray.window()).has_value());
}

TEST_F(TrayProgramTest, BothButtonsOpenTheMenuExitAboveInfoAndOtherMouseEventsDoNothing)
{
    ASSERT_TRUE(mTray.start());
    for (UINT button : {WM_LBUTTONDOWN, WM_RBUTTONDOWN})
    {
        const auto menu = mTray.openMenu(button, POINT{640, 700});
        ASSERT_TRUE(menu.has_value()) << button;
        EXPECT_EQ(mTray.window(), menu->owner);
        EXPECT_EQ(640, menu->position.x);
        EXPECT_EQ(700, menu->position.y);
        ASSERT_EQ(2u, menu->items.size());
        EXPECT_EQ(105u, menu->items[0].id);
        EXPECT_EQ("Exit", menu->items[0].text);
        EXPECT_EQ(104u, menu->items[1].id);
        EXPECT_EQ("Info", menu->items[1].text);
        ASSERT_TRUE(probe::dismissMenu());
        // The menu of each click is released once it has closed.
        EXPECT_TRUE(waitFor([] { return probe::objectCounts().menus == 0; }, traytest::kWait));
    }
    for (UINT other : {WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK})
        ASSERT_TRUE(probe::trayMouse(mTray.window(), TRAY_ICON_ID, other, POINT{1, 1}));
    EXPECT_FALSE(probe::waitForMenu(300).has_value());
    EXPECT_EQ(0, probe::objectCounts().menus);
}

TEST_F(TrayProgramTest, InfoShowsTheOwnVersionAndNoDriverVersionWhenTheDriverCannotBeFound)
{
    ASSERT_TRUE(mTray.start());
    auto dialog = openInfo();
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(mTray.window(), dialog->parent);
    EXPECT_EQ(TREVALK_TRAY_VERSION, probe::control(dialog->handle, IDC_TRAY_VERSION)->text);
    EXPECT_EQ("V ?.?.?.?", probe::control(dialog->handle, IDC_DRIVER_VERSION)->text);
    EXPECT_EQ(IDI_TVKW7RTRAY, probe::control(dialog->handle, IDC_STATIC)->imageId);
    ASSERT_TRUE(probe::pressKey(probe::control(dialog->handle, IDOK)->handle, probe::Key::Return));
    ASSERT_TRUE(gone(dialog->handle));

    // Alt+? and Alt+/ open it too; Escape closes it.
    for (char key : {'?', '/'})
    {
        ASSERT_TRUE(probe::pressAltChar(mTray.window(), key));
        dialog = probe::waitForWindow(kInfoCaption, 10000);
        ASSERT_TRUE(dialog.has_value()) << key;
        probe::pressKey(dialog->handle, probe::Key::Escape);
        ASSERT_TRUE(gone(dialog->handle)) << key;
    }
    EXPECT_EQ(0, mTray.exit());
}

TEST_F(TrayProgramTest, InfoShowsTheVersionOfTheDriverFileThatTheModuleSearchFinds)
{
    // A file of our builds with a version resource stands in for the driver.
    const std::string folder = mEnvironment.root() + "/modules";
    ::mkdir(folder.c_str(), 0700);
    ASSERT_EQ(0, std::system(("cp '" TREVALK_TRAY_PROGRAM "' '" + folder + "/tvPCSCKW7R.dll'").c_str()));
    ::setenv("TREVALK_MODULE_PATH", folder.c_str(), 1);
    ASSERT_TRUE(mTray.start());
    const auto dialog = openInfo();
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(TREVALK_TRAY_VERSION, probe::control(dialog->handle, IDC_DRIVER_VERSION)->text);
    probe::click(probe::control(dialog->handle, IDOK)->handle);
    ASSERT_TRUE(gone(dialog->handle));
    EXPECT_EQ(0, mTray.exit());
}

TEST_F(TrayProgramTest, AnyGermanLocaleGivesTheGermanTextsAndOthersTheEnglish)
{
    // Programs of their own, without a smart-card service: the tooltip keeps
    // the system error of the chosen language.
    const struct
    {
        const char* lang;
        const char* tip;
        const char* exit;
    } cases[] = {
        {"LANG=de_CH.UTF-8", "trevalk PC/SC KW7R Status \xE2\x80\x93 Systemfehler", "Beenden"},
        {"LANG=de_DE.UTF-8", "trevalk PC/SC KW7R Status \xE2\x80\x93 Systemfehler", "Beenden"},
        {"LANG=fr_FR.UTF-8", kErrorEnglish, "Exit"},
        {"LANG=C", kErrorEnglish, "Exit"},
    };
    for (const auto& c : cases)
    {
        traytest::TrayProcess tray({c.lang});
        std::vector<std::string> icons;
        ASSERT_TRUE(waitFor(
            [&]
            {
                icons = traytest::remoteProbe(mEnvironment.uiDir(), tray.pid(), "icons");
                return icons.size() == 2;
            },
            traytest::kWait))
            << c.lang;
        const std::string tip = icons[0].substr(icons[0].rfind('\t') + 1);
        EXPECT_EQ(c.tip, tip) << c.lang;
        const std::string window = icons[0].substr(5, icons[0].find('\t', 5) - 5);
        traytest::remoteProbe(mEnvironment.uiDir(), tray.pid(),
                              "traymouse " + window + " 3192 lbuttondown 5 5");
        const std::vector<std::string> menu =
            traytest::remoteProbe(mEnvironment.uiDir(), tray.pid(), "wait-menu 10000");
        ASSERT_EQ(4u, menu.size()) << c.lang;
        EXPECT_EQ("item\t105\t0\t" + std::string(c.exit), menu[1]) << c.lang;
        EXPECT_EQ("item\t104\t0\tInfo", menu[2]) << c.lang;
        traytest::remoteProbe(mEnvironment.uiDir(), tray.pid(), "choose 105");
        EXPECT_EQ(0, tray.exitCode(std::chrono::seconds(20))) << c.lang;
    }
}

TEST_F(TrayProgramTest, AProgramThatCannotOfferItsPipeSaysSoAndRunsOn)
{
    const std::string text = "cannot offer the named pipe "
                             "\\\\.\\pipe\\tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52: the reader "
                             "driver cannot ask this program for the session key";
    // A pipe directory that cannot be made: a file stands in its way.
    const std::string blocker = mEnvironment.root() + "/a-file";
    std::ofstream(blocker) << "x";
    ::setenv("TREVALK_PIPE_DIR", (blocker + "/pipe").c_str(), 1);
    trevalk::test::EventLogRecords events;
    testing::internal::CaptureStderr();
    const bool started = mTray.start();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_NE(std::string::npos, errors.find("tvPCSCKW7RTray: " + text + "\n")) << errors;
    EXPECT_EQ(1u, events.count("tvPCSCKW7RTray", LOG_ERR, text));
    EXPECT_TRUE(waitForTrayIcon(kNoCardEnglish, IDI_TRAY_RED)) << describeTrayIcon();
    EXPECT_EQ(0, mTray.exit());
}

TEST_F(TrayProgramTest, ExitWhileAPipeClientTricklesItsRequestIsQuick)
{
    ASSERT_TRUE(mTray.start());
    // A client on the program's pipe announces a request of 1,000 bytes and
    // sends one every 100 ms, so that none of the program's waits times out.
    const traytest::Connection client =
        traytest::connectToTrayPipe(mEnvironment.pipeDir(), std::chrono::milliseconds(10000));
    ASSERT_TRUE(client.valid());
    PipeTest::Trickle trickle([&client](const std::string& bytes) { return client.send(bytes); },
                              PipeTest::bytes({0x02, 0xE8, 0x03, 0x00, 0x00}));
    ASSERT_TRUE(waitFor([&] { return trickle.trickled() >= 5; }, traytest::kWait));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, mTray.exit());
    EXPECT_LT(millisecondsSince(start), 1500) << "Exit waited for the client";
}

TEST_F(TrayProgramTest, AClientThatDoesNotReadItsAnswerIsDroppedSoThatTheNextIsAnswered)
{
    ASSERT_TRUE(mTray.start());
    const traytest::Connection holder = sendAndDoNotRead();
    ASSERT_TRUE(holder.valid());
    // From here the program's answer waits for the holder to read it; the
    // next client tries to connect for 10 seconds.
    const auto held = std::chrono::steady_clock::now();
    const traytest::WireReply next = traytest::exchangeOnTrayPipe(mEnvironment.pipeDir(), kUnknownRequest);
    const long long took = millisecondsSince(held);
    EXPECT_TRUE(next.connected) << "the instance stays with the client that does not read";
    EXPECT_EQ(traytest::block(0xFF, "invalid request"), next.bytes);
    EXPECT_TRUE(next.closed);
    // The bound of the answer's write and room for a loaded machine.
    EXPECT_LT(took, 6500);
    EXPECT_TRUE(holder.waitUntilClosedByPeer(traytest::kWait)) << "the program keeps the holder's connection";
}

TEST_F(TrayProgramTest, ExitWhileAPipeClientDoesNotReadItsAnswerIsQuick)
{
    ASSERT_TRUE(mTray.start());
    const traytest::Connection holder = sendAndDoNotRead();
    ASSERT_TRUE(holder.valid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, mTray.exit());
    EXPECT_LT(millisecondsSince(start), 1500) << "Exit waited for the client";
}

TEST_F(TrayProgramTest, AVeryLongDesktopNameIsCutSoThatTheWindowNameKeeps99Characters)
{
    const std::string desktop(150, 'd');
    ::setenv("TREVALK_DESKTOP", desktop.c_str(), 1);
    ASSERT_TRUE(mTray.start());
    EXPECT_EQ("TVKW7RTRAY" + desktop.substr(0, 89), probe::window(mTray.window())->className);
    EXPECT_EQ(0, mTray.exit());
}

TEST_F(TrayProgramTest, OneInstancePerUserDesktopAndSession)
{
    ASSERT_TRUE(mTray.start());
    ASSERT_TRUE(waitForTrayIcon(kNoCardEnglish, IDI_TRAY_RED)) << describeTrayIcon();

    // The same user, desktop and session: the second program ends with -1
    // without a window or icon of its own.
    {
        traytest::TrayProcess second;
        EXPECT_EQ(255, second.exitCode(std::chrono::seconds(20)));
    }
    EXPECT_TRUE(traytest::trayIcon().has_value());

    // Another session or another desktop runs side by side until Exit.
    for (const char* setting : {"TREVALK_SESSION_ID=8", "TREVALK_DESKTOP=Other"})
    {
        traytest::TrayProcess other({setting});
        EXPECT_TRUE(traytest::exitRemoteTray(mEnvironment.uiDir(), other.pid())) << setting;
        EXPECT_EQ(0, other.exitCode(std::chrono::seconds(20))) << setting;
    }
    EXPECT_TRUE(traytest::trayIcon().has_value());
    EXPECT_EQ(0, mTray.exit());
}

TEST(ReadProductVersionTest, CopiesTheVersionCutToTheBufferOrLeavesTheBufferAlone)
{
    const std::string version = TREVALK_TRAY_VERSION;
    const struct
    {
        const char* path;
        std::size_t size;
        int result;
        std::string text;
    } cases[] = {
        {TREVALK_TRAY_PROGRAM, 32, 1, version},
        {TREVALK_TRAY_PROGRAM, 4, 1, version.substr(0, 3)},
        {"/nonexistent/tvPCSCKW7R.dll", 32, 0, "unchanged"},
        // A file without a version resource.
        {"/bin/sh", 32, 0, "unchanged"},
    };
    for (const auto& c : cases)
    {
        char buffer[32] = "unchanged";
        EXPECT_EQ(c.result, ReadProductVersion(c.path, buffer, c.size)) << c.path << " " << c.size;
        EXPECT_EQ(c.text, buffer) << c.path << " " << c.size;
    }
}
