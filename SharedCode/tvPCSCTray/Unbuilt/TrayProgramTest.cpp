// The tray program as a whole, WinMain on a thread of the test, driven through
// the probe as a user would: start-up texts and window name, the tray menu,
// the Info dialog with the versions, Exit, and one instance per user,
// desktop and session.
#include "ScriptedSmartCard.h"
#include "TrayTestSupport.h"
#include "tvPCSCTray.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <future>

using traytest::describeTrayIcon;
using traytest::waitFor;
using traytest::waitForTrayIcon;
namespace probe = traytest::probe;

namespace
{
// The tray icon's tip texts checked below; the no-card text is the one shown after the first
// status query.
const char kNoCardEnglish[] = "trevalk PC/SC KW7R Status - No card present";
const char kErrorEnglish[] = "trevalk PC/SC KW7R Status \xE2\x80\x93 System error";
const char kInfoCaption[] = "trevalk PC/SC KW7R Status - Info";

// The effective user's login name, or empty when the user database has no entry for it.
std::string userName()
{
    const passwd* user = ::getpwuid(::geteuid());
    return user ? user->pw_name : "";
}

// Members are built in order, so the test environment's variables are set before the scripted
// smart-card service exists and before WinMain starts; TearDown runs before either goes.
class TrayProgramTest : public ::testing::Test
{
protected:
    // Runs WinMain on a thread of its own and waits until its tray icon appears; that icon's
    // window is the hidden window that the probe drives.
    void start()
    {
        // GetModuleHandleA(nullptr) gives the module of the running test program, which stands as
        // the program's instance.
        mExit = std::async(std::launch::async, [] { return WinMain(GetModuleHandleA(nullptr), nullptr, nullptr, 0); });
        ASSERT_TRUE(waitFor([] { return traytest::trayIcon().has_value(); })) << "no tray icon";
        mWindow = traytest::trayIcon()->window;
    }

    /// Chooses Exit from the tray menu and waits for WinMain's result.
    int exitProgram()
    {
        // A right click on the icon at a screen point opens the menu; 105 is the Exit item.
        EXPECT_TRUE(probe::trayMouse(mWindow, TRAY_ICON_ID, WM_RBUTTONDOWN, POINT{700, 500}));
        EXPECT_TRUE(probe::waitForMenu(10000).has_value());
        EXPECT_TRUE(probe::chooseMenuItem(105));
        // get blocks until WinMain returns, so the 20-second wait only reports a program that
        // hangs and does not end the wait.
        EXPECT_EQ(std::future_status::ready, mExit.wait_for(std::chrono::seconds(20)));
        return mExit.get();
    }

    void TearDown() override
    {
        // Exits only a program that is still running: a test that never called start has no valid
        // future, and one that already exited is ready.
        if (mExit.valid() && mExit.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            exitProgram();
    }

    traytest::TrayEnvironment mEnvironment;
    ScriptedSmartCard mService{TRAY_READER_NAME};
    std::future<int> mExit;
    HWND mWindow = nullptr;
};
} // namespace

TEST_F(TrayProgramTest, StartsWithTheErrorTextThenShowsTheReaderAndEndsWithExit)
{
    start();
    const auto window = probe::window(mWindow);
    ASSERT_TRUE(window.has_value());
    // The window class is built from a fixed prefix, the desktop set by TrayEnvironment and the
    // user, so the single-instance check covers each user and desktop.
    EXPECT_EQ("TVKW7RTRAY" + std::string("Default") + userName(), window->className);
    EXPECT_EQ("trevalk PC/SC KW7R Status", window->text);
    EXPECT_FALSE(window->visible);
    // Until the status thread's first query the icon shows the system error.
    EXPECT_TRUE(traytest::trayIcon()->tip == kErrorEnglish || traytest::trayIcon()->tip == kNoCardEnglish);
    // The first status query replaces the start-up text with the no-card text and the red icon.
    EXPECT_TRUE(waitForTrayIcon(kNoCardEnglish, IDI_TRAY_RED)) << describeTrayIcon();

    // Exit makes WinMain return 0 after it has removed the icon and destroyed the hidden window.
    EXPECT_EQ(0, exitProgram());
    EXPECT_FALSE(traytest::trayIcon().has_value());
    EXPECT_FALSE(probe::window(mWindow).has_value());
}

TEST_F(TrayProgramTest, BothButtonsOpenTheMenuExitAboveInfoAndOtherMouseEventsDoNothing)
{
    start();
    // Both button-down messages open the same menu at the click point, owned by the hidden window,
    // with Exit above Info.
    for (UINT button : {WM_LBUTTONDOWN, WM_RBUTTONDOWN})
    {
        ASSERT_TRUE(probe::trayMouse(mWindow, TRAY_ICON_ID, button, POINT{640, 700}));
        const auto menu = probe::waitForMenu(10000);
        ASSERT_TRUE(menu.has_value());
        EXPECT_EQ(mWindow, menu->owner);
        EXPECT_EQ(640, menu->position.x);
        EXPECT_EQ(700, menu->position.y);
        ASSERT_EQ(2u, menu->items.size());
        EXPECT_EQ(105u, menu->items[0].id);
        EXPECT_EQ("Exit", menu->items[0].text);
        EXPECT_EQ(104u, menu->items[1].id);
        EXPECT_EQ("Info", menu->items[1].text);
        ASSERT_TRUE(probe::dismissMenu());
        // The menu of each click is released once it has closed.
        EXPECT_TRUE(waitFor([] { return probe::objectCounts().menus == 0; }));
    }
    // Moves, button releases and double clicks are posted as well; none of them may open a menu,
    // which the 300 ms wait below confirms.
    for (UINT other : {WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK})
        ASSERT_TRUE(probe::trayMouse(mWindow, TRAY_ICON_ID, other, POINT{1, 1}));
    EXPECT_FALSE(probe::waitForMenu(300).has_value());
}

// No driver module is found here, so the driver line shows the placeholder with question marks,
// while the program's own version comes from TREVALK_TRAY_VERSION.
TEST_F(TrayProgramTest, InfoShowsTheOwnVersionAndNoDriverVersionWhenTheDriverCannotBeFound)
{
    start();
    probe::trayMouse(mWindow, TRAY_ICON_ID, WM_LBUTTONDOWN, POINT{10, 10});
    ASSERT_TRUE(probe::waitForMenu(10000).has_value());
    ASSERT_TRUE(probe::chooseMenuItem(104));
    auto dialog = probe::waitForWindow(kInfoCaption, 10000);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(mWindow, dialog->parent);
    EXPECT_EQ(TREVALK_TRAY_VERSION, probe::control(dialog->handle, IDC_TRAY_VERSION)->text);
    EXPECT_EQ("V ?.?.?.?", probe::control(dialog->handle, IDC_DRIVER_VERSION)->text);
    // Return on the OK button closes the dialog.
    ASSERT_TRUE(probe::pressKey(probe::control(dialog->handle, IDOK)->handle, probe::Key::Return));
    ASSERT_TRUE(waitFor([&] { return !probe::window(dialog->handle).has_value(); }));

    // Alt+? and Alt+/ open it too; Escape closes it.
    for (char key : {'?', '/'})
    {
        // The same dialog opens from the hidden window with Alt+? and with Alt+/, and Escape
        // closes it each time.
        ASSERT_TRUE(probe::pressAltChar(mWindow, key));
        dialog = probe::waitForWindow(kInfoCaption, 10000);
        ASSERT_TRUE(dialog.has_value()) << key;
        probe::pressKey(dialog->handle, probe::Key::Escape);
        ASSERT_TRUE(waitFor([&] { return !probe::window(dialog->handle).has_value(); }));
    }
}

// The program's own file, copied under the driver's file name into a folder that
// TREVALK_MODULE_PATH points to, is found by the module search, so the driver line shows the
// program's version.
TEST_F(TrayProgramTest, InfoShowsTheDriverVersionOfTheDriverFileThatTheModuleSearchFinds)
{
    // Any file of our builds with a version resource stands in for the driver.
    const std::string folder = mEnvironment.root() + "/modules";
    ::mkdir(folder.c_str(), 0700);
    // std::system returns 0 only when the copy command succeeded.
    ASSERT_EQ(0, std::system(("cp '" TREVALK_TRAY_PROGRAM "' '" + folder + "/tvPCSCKW7R.dll'").c_str()));
    ::setenv("TREVALK_MODULE_PATH", folder.c_str(), 1);
    start();
    probe::trayMouse(mWindow, TRAY_ICON_ID, WM_LBUTTONDOWN, POINT{10, 10});
    ASSERT_TRUE(probe::waitForMenu(10000).has_value());
    ASSERT_TRUE(probe::chooseMenuItem(104));
    const auto dialog = probe::waitForWindow(kInfoCaption, 10000);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(TREVALK_TRAY_VERSION, probe::control(dialog->handle, IDC_DRIVER_VERSION)->text);
    probe::click(probe::control(dialog->handle, IDOK)->handle);
    ASSERT_TRUE(waitFor([&] { return !probe::window(dialog->handle).has_value(); }));
}

// A German LANG switches the tip and the Exit item to German, while Info keeps its text.
TEST_F(TrayProgramTest, AnyGermanLocaleGivesTheGermanTexts)
{
    ::setenv("LANG", "de_CH.UTF-8", 1);
    start();
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Karte nicht vorhanden", IDI_TRAY_RED))
        << describeTrayIcon();
    probe::trayMouse(mWindow, TRAY_ICON_ID, WM_RBUTTONDOWN, POINT{10, 10});
    const auto menu = probe::waitForMenu(10000);
    ASSERT_TRUE(menu.has_value());
    ASSERT_EQ(2u, menu->items.size());
    EXPECT_EQ("Beenden", menu->items[0].text);
    EXPECT_EQ("Info", menu->items[1].text);
    probe::dismissMenu();
}

// The program started on the test's thread owns the instance for this user, desktop and session.
TEST_F(TrayProgramTest, OneInstancePerUserDesktopAndSession)
{
    start();
    ASSERT_TRUE(waitForTrayIcon(kNoCardEnglish, IDI_TRAY_RED)) << describeTrayIcon();

    // The same user, desktop and session: the second program ends with -1.
    traytest::TrayProcess second;
    // The second process ends with -1, which a POSIX exit status keeps as its low 8 bits, 255; the
    // first program's icon stays.
    EXPECT_EQ(255, second.exitCode(std::chrono::seconds(20)));
    EXPECT_TRUE(traytest::trayIcon().has_value());

    // Another session or another desktop runs side by side until Exit.
    for (const char* setting : {"TREVALK_SESSION_ID=8", "TREVALK_DESKTOP=Other"})
    {
        // Another session number or another desktop makes a different instance, so this process
        // runs and is driven through its own probe socket.
        traytest::TrayProcess other({setting});
        std::vector<std::string> icons;
        ASSERT_TRUE(waitFor([&] {
            icons = traytest::remoteProbe(mEnvironment.uiDir(), other.pid(), "icons");
            // The probe's reply holds one icon line and the closing line, so two lines mean that
            // the icon has been added.
            return icons.size() == 2;
        })) << setting;
        // The icon line carries the icon id 3192 as one of its tab-separated fields.
        EXPECT_NE(std::string::npos, icons[0].find("\t3192\t")) << icons[0];
        // The window field starts at the sixth character and runs to the next tab.
        const std::string window = icons[0].substr(5, icons[0].find('\t', 5) - 5);
        traytest::remoteProbe(mEnvironment.uiDir(), other.pid(), "traymouse " + window + " 3192 rbuttondown 5 5");
        ASSERT_EQ("ok", traytest::remoteProbe(mEnvironment.uiDir(), other.pid(), "wait-menu 10000").back());
        traytest::remoteProbe(mEnvironment.uiDir(), other.pid(), "choose 105");
        // Exit through the remote menu ends that process with 0, and the test's own instance keeps
        // its icon.
        EXPECT_EQ(0, other.exitCode(std::chrono::seconds(20))) << setting;
    }
    EXPECT_TRUE(traytest::trayIcon().has_value());
}

namespace
{
const char kKeyCaption[] = "tvVantix - Bluetooth Session Key Input";
// A request block asking for the session key: type 2, length 9, then the byte 0x01 and the eight
// characters of the name.
const std::string kQuery = traytest::block(2, std::string("\x01") + "tvVantix");

// Drives the tray program's pipe as the driver does, with each request sent from a thread of its
// own while the test works the dialog.
class TrayPipeTest : public TrayProgramTest
{
protected:
    /// Sends request on the pipe from a thread of its own.
    std::future<traytest::WireReply> send(const std::string& request)
    {
        // The pipe folder is copied into the lambda, so the sending thread uses none of the
        // fixture.
        const std::string pipeDir = mEnvironment.pipeDir();
        return std::async(std::launch::async, [pipeDir, request] {
            return traytest::exchangeOnTrayPipe(pipeDir, request);
        });
    }

    HWND waitForKeyDialog()
    {
        // The dialog is found by its caption and may take up to 20 seconds to appear.
        const auto dialog = probe::waitForWindow(kKeyCaption, 20000);
        EXPECT_TRUE(dialog.has_value());
        return dialog ? dialog->handle : nullptr;
    }

    HWND edit(HWND dialog) { return probe::control(dialog, IDC_SESSION_KEY_EDIT)->handle; }

    // Waits up to 30 seconds; get then blocks until the exchange has returned.
    static traytest::WireReply reply(std::future<traytest::WireReply>& pending)
    {
        EXPECT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(30)));
        return pending.get();
    }
};
} // namespace

TEST_F(TrayPipeTest, AQueryIsAnsweredWithTheTypedKeyOrNothingWhenCancelled)
{
    start();
    // The query's reply only arrives after the dialog has been answered, so it is sent first and
    // awaited last.
    auto pending = send(kQuery);
    HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    probe::typeText(edit(dialog), "482915");
    probe::pressKey(edit(dialog), probe::Key::Return);
    traytest::WireReply answer = reply(pending);
    ASSERT_TRUE(answer.connected);
    // Response block (3), length 7, type 130 (0x82) and the six digits.
    EXPECT_EQ(std::string("\x03\x07\x00\x00\x00\x82" "482915", 12), answer.bytes);
    EXPECT_TRUE(answer.closed);

    // Cancel and Escape answer with the empty key, never the one before.
    for (bool escape : {false, true})
    {
        // Each round sends a new query, and the dialog opens empty even though a key was typed in
        // the one before.
        pending = send(kQuery);
        dialog = waitForKeyDialog();
        ASSERT_NE(nullptr, dialog);
        probe::typeText(edit(dialog), "999");
        if (escape)
            probe::pressKey(edit(dialog), probe::Key::Escape);
        else
            probe::click(probe::control(dialog, IDCANCEL)->handle);
        answer = reply(pending);
        // The empty key is the response type byte alone, so the length field is 1.
        EXPECT_EQ(std::string("\x03\x01\x00\x00\x00\x82", 6), answer.bytes) << (escape ? "Escape" : "Cancel");
    }
}

TEST_F(TrayPipeTest, TheCloseButtonKeepsTheQueryOpenAndTheMenuWorksMeanwhile)
{
    start();
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    // Closing the window does not answer the query; the dialog stays open.
    probe::close(dialog);
    // The window thread is not blocked by the open dialog: Info opens and closes.
    probe::trayMouse(mWindow, TRAY_ICON_ID, WM_LBUTTONDOWN, POINT{10, 10});
    ASSERT_TRUE(probe::waitForMenu(10000).has_value());
    ASSERT_TRUE(probe::chooseMenuItem(104));
    const auto info = probe::waitForWindow(kInfoCaption, 10000);
    ASSERT_TRUE(info.has_value());
    probe::pressKey(info->handle, probe::Key::Escape);
    ASSERT_TRUE(waitFor([&] { return !probe::window(info->handle).has_value(); }));

    // The query is still unanswered after Info has opened and closed.
    EXPECT_EQ(std::future_status::timeout, pending.wait_for(std::chrono::milliseconds(0)));
    ASSERT_TRUE(probe::window(dialog).has_value());
    // OK with an empty edit answers with the empty key.
    probe::click(probe::control(dialog, IDOK)->handle);
    EXPECT_EQ(std::string("\x03\x01\x00\x00\x00\x82", 6), reply(pending).bytes);
}

TEST_F(TrayPipeTest, AResponseTypeSentAsARequestGetsTheErrorBlock)
{
    start();
    // Both values are refused as request types, since they are only used in replies.
    for (const char* type : {"\x82", "\xFF"})
    {
        auto pending = send(traytest::block(2, std::string(type) + "key"));
        const traytest::WireReply answer = reply(pending);
        // The error block is type 0xFF with length 15, the length of the text that follows.
        EXPECT_EQ(std::string("\xFF\x0F\x00\x00\x00", 5) + "invalid request", answer.bytes);
        EXPECT_TRUE(answer.closed);
    }
}

TEST_F(TrayPipeTest, AnUnknownTypeGetsNoReplyAndEndsTheListening)
{
    start();
    // Type 7 is unknown: the program closes the connection without a reply.
    auto pending = send(traytest::block(2, "\x07"));
    const traytest::WireReply answer = reply(pending);
    EXPECT_TRUE(answer.connected);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ("", answer.bytes);
    // The program offers no pipe instance any more.
    EXPECT_LT(traytest::connectToTrayPipe(mEnvironment.pipeDir(), std::chrono::milliseconds(1000)), 0);
    // A zero timeout only checks that no key dialog has opened.
    EXPECT_FALSE(probe::waitForWindow(kKeyCaption, 0).has_value());
}

TEST_F(TrayPipeTest, ExitWhileTheDialogIsOpenRemovesTheIconAndEndsAfterTheAnswer)
{
    start();
    auto pending = send(kQuery);
    const HWND dialog = waitForKeyDialog();
    ASSERT_NE(nullptr, dialog);
    probe::trayMouse(mWindow, TRAY_ICON_ID, WM_RBUTTONDOWN, POINT{10, 10});
    ASSERT_TRUE(probe::waitForMenu(10000).has_value());
    ASSERT_TRUE(probe::chooseMenuItem(105));
    // Exit removes the icon at once while the key dialog is still open.
    EXPECT_TRUE(waitFor([] { return !traytest::trayIcon().has_value(); }));
    // WinMain waits for the open dialog before the program's objects go.
    EXPECT_EQ(std::future_status::timeout, mExit.wait_for(std::chrono::milliseconds(700)));
    probe::typeText(edit(dialog), "123456");
    probe::pressKey(edit(dialog), probe::Key::Return);
    EXPECT_EQ(std::string("\x03\x07\x00\x00\x00\x82" "123456", 12), reply(pending).bytes);
    // Once the query is answered, WinMain ends with 0.
    ASSERT_EQ(std::future_status::ready, mExit.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, mExit.get());
}
