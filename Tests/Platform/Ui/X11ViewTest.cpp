#include "HexText.h"
#include "UiTestSupport.h"
#include "XvfbDisplay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace uitest;
namespace probe = trevalk::platform::probe;

namespace
{
std::string typed;

INT_PTR CALLBACK keyDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    static HBRUSH brush;
    switch (message)
    {
    case WM_INITDIALOG:
        brush = CreateSolidBrush(RGB(255, 255, 255));
        return TRUE;
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(brush);
    case WM_CTLCOLORSTATIC:
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        return reinterpret_cast<INT_PTR>(brush);
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK)
        {
            char text[80] = {};
            GetDlgItemTextA(dialog, kEdit, text, sizeof text);
            typed = text;
        }
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            return EndDialog(dialog, LOWORD(wParam));
        return FALSE;
    case WM_CLOSE:
        return TRUE;
    case WM_DESTROY:
        DeleteObject(brush);
        return FALSE;
    default:
        return FALSE;
    }
}

int run(const std::string& command)
{
    return std::system(command.c_str());
}

/// The standard output of a shell command.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[256];
        while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, read);
        ::pclose(pipe);
    }
    return text;
}

/// The number of top-level windows that the X server shows (mapped).
int shownWindows()
{
    return std::atoi(
        output("xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | wc -l").c_str());
}

std::string artifactDir()
{
    const std::string dir = TREVALK_TEST_ARTIFACT_DIR;
    ::mkdir(dir.c_str(), 0755);
    return dir;
}
} // namespace

// The tests' own X server: a program still connecting (its connection taken,
// its set-up request not yet read) when the server's last client leaves is
// served all the same. An X server that resets when its last client leaves
// closes such a connection, so a program that starts while a test's xdotool
// call ends finds no display.
TEST(XvfbDisplayTest, AProgramStillConnectingWhenTheLastClientLeavesIsServed)
{
    XvfbDisplay display(artifactDir() + "/xvfb-connecting.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    ASSERT_TRUE(display.accepting()) << display.reason();

    const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(connection, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                  display.display().c_str() + 1);
    ASSERT_EQ(0, ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, run("xdpyinfo >/dev/null 2>&1")) << "a whole client came and went";
    // Nothing from the server for a second: the connection stays open.
    pollfd waiting{connection, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&waiting, 1, 1000)) << "the server closed a connection whose set-up had not come";

    // The set-up request: little-endian, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(static_cast<ssize_t>(sizeof setup), ::send(connection, setup, sizeof setup, MSG_NOSIGNAL));
    pollfd reply{connection, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&reply, 1, 10000)) << "no reply to the set-up request";
    unsigned char status = 0xFF;
    EXPECT_EQ(1, ::recv(connection, &status, 1, 0)) << "the server closed the connection";
    EXPECT_EQ(1, status) << "the set-up did not succeed";
    ::close(connection);
}

// A person's use of a dialog: it appears as a real window with the keyboard
// focus, six digits typed on the keyboard go into its edit control, Enter
// ends it with IDOK.
TEST(X11ViewTest, TypedDigitsAndEnterInARealWindowGiveIdOkWithTheDigits)
{
    ::unsetenv("TREVALK_UI_DIR");
    XvfbDisplay display(artifactDir() + "/xvfb.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    ASSERT_TRUE(display.accepting()) << display.reason();
    addTestResources();
    auto result =
        std::async(std::launch::async, []
                   { return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kKeyDialog), nullptr, keyDialog, 0); });
    auto dialog = waitForDialog("Session Key Input");
    ASSERT_EQ(0, run("xdotool search --sync --onlyvisible --name 'Session Key Input' >/dev/null"));
    ASSERT_TRUE(waitFor(
        [] { return std::system("xdotool getwindowfocus getwindowname | grep -q 'Session Key Input'") == 0; },
        uitest::kWait));
    ASSERT_EQ(0, run("xdotool type --delay 30 123456"));
    ASSERT_TRUE(
        waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "123456"; }, uitest::kWait));
    const std::string shot = artifactDir() + "/session-key-dialog.png";
    std::remove(shot.c_str());
    EXPECT_EQ(0, run("import -display " + display.display() + " -window root '" + shot + "'"));
    EXPECT_TRUE(std::ifstream(shot).good()) << "no screenshot at " << shot;
    ASSERT_EQ(0, run("xdotool key Return"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDOK, result.get());
    EXPECT_EQ("123456", typed);
}

TEST(X11ViewTest, BackspaceEscapeAndAClickOnAButton)
{
    ::unsetenv("TREVALK_UI_DIR");
    XvfbDisplay display(artifactDir() + "/xvfb.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    ASSERT_TRUE(display.accepting()) << display.reason();
    addTestResources();
    for (const char* finish : {"key Escape", "click"})
    {
        typed.clear();
        auto result = std::async(
            std::launch::async,
            [] { return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kKeyDialog), nullptr, keyDialog, 0); });
        auto dialog = waitForDialog("Session Key Input");
        ASSERT_EQ(0, run("xdotool search --sync --onlyvisible --name 'Session Key Input' >/dev/null"));
        ASSERT_TRUE(waitFor(
            [] {
                return std::system("xdotool getwindowfocus getwindowname | grep -q 'Session Key Input'") == 0;
            },
            uitest::kWait));
        ASSERT_EQ(0, run("xdotool type --delay 30 12a && xdotool key BackSpace"));
        ASSERT_TRUE(
            waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "12"; }, uitest::kWait));
        if (std::string(finish) == "click")
        {
            // The OK button, in screen pixels of the model, is where X11 shows it.
            const RECT ok = probe::control(dialog.handle, IDOK)->rect;
            ASSERT_EQ(0, run("xdotool mousemove " + std::to_string((ok.left + ok.right) / 2) + " " +
                             std::to_string((ok.top + ok.bottom) / 2) + " click 1"));
        }
        else
            ASSERT_EQ(0, run("xdotool " + std::string(finish)));
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
        if (std::string(finish) == "click")
        {
            EXPECT_EQ(IDOK, result.get());
            EXPECT_EQ("12", typed);
        }
        else
            EXPECT_EQ(IDCANCEL, result.get());
    }
}

namespace
{
/// A screenshot of the whole screen, read back pixel by pixel.
class Screenshot
{
public:
    Screenshot(const std::string& display, const std::string& path)
    {
        std::remove(path.c_str());
        if (run("import -display " + display + " -window root -depth 8 '" + path + "'") != 0)
            return;
        std::ifstream file(path, std::ios::binary);
        std::string magic;
        int maximum = 0;
        file >> magic >> mWidth >> mHeight >> maximum;
        file.get();
        if (magic != "P6" || maximum != 255 || mWidth <= 0 || mHeight <= 0)
            return;
        mPixels.resize(static_cast<std::size_t>(mWidth) * mHeight * 3);
        file.read(reinterpret_cast<char*>(mPixels.data()), static_cast<std::streamsize>(mPixels.size()));
        if (!file)
            mPixels.clear();
    }

    bool taken() const { return !mPixels.empty(); }

    /// The colour at the point; white outside the screen.
    COLORREF at(int x, int y) const
    {
        if (!taken() || x < 0 || y < 0 || x >= mWidth || y >= mHeight)
            return RGB(255, 255, 255);
        const std::size_t i = (static_cast<std::size_t>(y) * mWidth + x) * 3;
        return RGB(mPixels[i], mPixels[i + 1], mPixels[i + 2]);
    }

    /// The leftmost and rightmost columns of the box that have the colour; {-1, -1} for none.
    std::pair<int, int> columnsOf(const RECT& box, COLORREF color) const
    {
        std::pair<int, int> found{-1, -1};
        for (int y = box.top; y < box.bottom; ++y)
            for (int x = box.left; x < box.right; ++x)
                if (at(x, y) == color)
                {
                    found.first = found.first < 0 ? x : std::min(found.first, x);
                    found.second = std::max(found.second, x);
                }
        return found;
    }

private:
    int mWidth = 0;
    int mHeight = 0;
    std::vector<unsigned char> mPixels;
};

/// Where a colour stands as six hexadecimal digits, for the messages.
std::string colorText(COLORREF color)
{
    return trevalk::test::hexFromNumber(
        static_cast<std::uint32_t>(GetRValue(color)) << 16 | GetGValue(color) << 8 | GetBValue(color), 6);
}

const COLORREF kWhite = RGB(255, 255, 255);
const COLORREF kBlack = RGB(0, 0, 0);
const COLORREF kFrameGrey = RGB(160, 160, 160);
const COLORREF kFocusBlue = RGB(0, 120, 215);
const COLORREF kButtonFace = RGB(225, 225, 225);

RECT rectOf(HWND dialog, int id)
{
    const auto control = probe::control(dialog, id);
    EXPECT_TRUE(control.has_value()) << "no control " << id;
    return control ? control->rect : RECT{};
}

/// Shows the dialog, on the white of keyDialog, on a thread of its own; shown
/// is its window once the X server shows it (empty when it does not).
std::future<INT_PTR> showDialog(WORD id, const std::string& caption, probe::WindowInfo& shown)
{
    auto result =
        std::async(std::launch::async,
                   [id] { return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(id), nullptr, keyDialog, 0); });
    shown = waitForDialog(caption);
    if (run("xdotool search --sync --onlyvisible --name '^" + caption + "$' >/dev/null") != 0)
        shown = probe::WindowInfo{};
    return result;
}

/// A private X server with the test resources; skips without Xvfb.
class X11ViewDrawingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::unsetenv("TREVALK_UI_DIR");
        if (!display.running())
            GTEST_SKIP() << display.reason();
        ASSERT_TRUE(display.accepting()) << display.reason();
        addTestResources();
    }

    XvfbDisplay display{artifactDir() + "/xvfb-controls.log"};
};
} // namespace

#define EXPECT_COLOR(expected, actual) EXPECT_EQ(colorText(expected), colorText(actual))

// Each kind of control as the view draws it, on the dialogs' white: the
// default push button framed twice in blue, another in grey, both on their
// face colour with the text centred; the focused edit control white in a
// blue frame with its centred text; the bitmap centred in its picture; the
// group box's grey frame; the icon; a text from its left edge.
TEST_F(X11ViewDrawingTest, EachKindOfControlIsDrawnInItsPlaceAndColours)
{
    const std::string shot = artifactDir() + "/controls.ppm";

    probe::WindowInfo dialog;
    auto keyResult = showDialog(kKeyDialog, "Session Key Input", dialog);
    ASSERT_NE(nullptr, dialog.handle);
    const HWND edit = probe::control(dialog.handle, kEdit)->handle;
    ASSERT_TRUE(waitFor([&] { return probe::control(dialog.handle, kEdit)->focused; }, uitest::kWait));
    ASSERT_TRUE(probe::typeText(edit, "123456"));
    ASSERT_TRUE(
        waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "123456"; }, uitest::kWait));
    const RECT ok = rectOf(dialog.handle, IDOK);
    const RECT cancel = rectOf(dialog.handle, IDCANCEL);
    const RECT editBox = rectOf(dialog.handle, kEdit);
    const RECT picture = rectOf(dialog.handle, kPicture);
    const RECT group = rectOf(dialog.handle, 1001);
    // The view draws a moment after the model changed: the screen is read
    // until the typed text is there.
    std::unique_ptr<Screenshot> screen;
    EXPECT_TRUE(waitFor(
        [&]
        {
            screen = std::make_unique<Screenshot>(display.display(), shot);
            return screen->taken() && screen->columnsOf(editBox, kBlack).first >= 0;
        },
        uitest::kWait));
    ASSERT_TRUE(screen->taken());

    EXPECT_COLOR(kFocusBlue, screen->at(ok.left, ok.top));
    EXPECT_COLOR(kFocusBlue, screen->at(ok.right - 1, ok.bottom - 1));
    EXPECT_COLOR(kFocusBlue, screen->at(ok.left + 1, ok.top + 1));
    EXPECT_COLOR(kButtonFace, screen->at(ok.left + 2, ok.top + 2));
    EXPECT_COLOR(kFrameGrey, screen->at(cancel.left, cancel.top));
    EXPECT_COLOR(kFrameGrey, screen->at(cancel.right - 1, cancel.bottom - 1));
    EXPECT_COLOR(kButtonFace, screen->at(cancel.left + 1, cancel.top + 1));
    for (const RECT& button : {ok, cancel})
    {
        const auto text = screen->columnsOf(button, kBlack);
        ASSERT_GE(text.first, 0) << "no text on a button";
        EXPECT_NEAR((button.left + button.right) / 2, (text.first + text.second) / 2, 3);
    }

    EXPECT_COLOR(kFocusBlue, screen->at(editBox.left, editBox.top));
    EXPECT_COLOR(kFocusBlue, screen->at(editBox.right - 1, editBox.bottom - 1));
    EXPECT_COLOR(kWhite, screen->at(editBox.left + 1, editBox.top + 1));
    const auto typedText = screen->columnsOf(editBox, kBlack);
    EXPECT_NEAR((editBox.left + editBox.right) / 2, (typedText.first + typedText.second) / 2, 4);

    const int pictureX = (picture.left + picture.right) / 2, pictureY = (picture.top + picture.bottom) / 2;
    EXPECT_COLOR(RGB(128, 128, 128), screen->at(pictureX, pictureY));
    EXPECT_COLOR(RGB(128, 128, 128), screen->at(pictureX - 31, pictureY - 31));
    EXPECT_COLOR(kWhite, screen->at(pictureX - 40, pictureY));
    EXPECT_COLOR(kWhite, screen->at(picture.left + 1, picture.top + 1));

    EXPECT_COLOR(kFrameGrey, screen->at(group.left, group.bottom - 1));
    EXPECT_COLOR(kFrameGrey, screen->at(group.right - 1, group.bottom - 1));
    EXPECT_COLOR(kWhite, screen->at(group.left + 1, group.bottom - 2));
    // The group box's text sits on its top edge, in the dialog's colours.
    EXPECT_GE(screen->columnsOf(RECT{group.left, group.top, group.right, editBox.top}, kBlack).first,
              group.left + 6);

    ASSERT_TRUE(probe::click(probe::control(dialog.handle, IDCANCEL)->handle));
    ASSERT_EQ(std::future_status::ready, keyResult.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDCANCEL, keyResult.get());

    probe::WindowInfo info;
    auto infoResult = showDialog(kInfoDialog, "Info", info);
    ASSERT_NE(nullptr, info.handle);
    const RECT icon = rectOf(info.handle, IDC_STATIC);
    const RECT label = rectOf(info.handle, 147);
    const COLORREF iconColor = RGB(0x20, 0x60, 0xC0);
    EXPECT_TRUE(waitFor(
        [&]
        {
            screen = std::make_unique<Screenshot>(display.display(), shot);
            return screen->taken() &&
                   screen->at((icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2) == iconColor;
        },
        uitest::kWait));
    EXPECT_COLOR(iconColor, screen->at((icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2));
    const auto labelText = screen->columnsOf(label, kBlack);
    ASSERT_GE(labelText.first, 0) << "no text in the label";
    EXPECT_LE(labelText.first - label.left, 2) << "a left-aligned text starts at the left edge";
    EXPECT_LT(labelText.second, (label.left + label.right) / 2 + 20);

    ASSERT_TRUE(probe::click(probe::control(info.handle, IDOK)->handle));
    ASSERT_EQ(std::future_status::ready, infoResult.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDOK, infoResult.get());
}

namespace
{
std::vector<WPARAM> trayCommands;
HWND trayWindow;

// The tray program's way with its icon: a button press opens the menu at the
// cursor, the chosen item comes back as WM_COMMAND.
LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_USER + 1 && (LOWORD(lParam) == WM_RBUTTONDOWN || LOWORD(lParam) == WM_LBUTTONDOWN))
    {
        POINT at{};
        GetCursorPos(&at);
        HMENU menu = CreatePopupMenu();
        InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, 105, "Exit");
        InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, 104, "Info");
        SetForegroundWindow(window);
        TrackPopupMenu(menu, TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
        DestroyMenu(menu);
        return 1;
    }
    if (message == WM_COMMAND)
    {
        trayCommands.push_back(wParam);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
} // namespace

// Without a system tray the icon is a small window of its own at the bottom
// right of the screen: pointing at it shows the tooltip, a right click opens
// the menu there, a click on "Exit" chooses it.
TEST(X11ViewTest, TheTrayIconWithoutASystemTrayShowsItsTooltipAndMenu)
{
    ::unsetenv("TREVALK_UI_DIR");
    XvfbDisplay display(artifactDir() + "/xvfb-tray.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    ASSERT_TRUE(display.accepting()) << display.reason();
    addTestResources();
    const int shownBefore = shownWindows();
    std::thread program(
        []
        {
            WNDCLASSEXA windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = trayProc;
            windowClass.lpszClassName = "TRAYTEST";
            RegisterClassExA(&windowClass);
            trayWindow = CreateWindowExA(0, "TRAYTEST", "hidden", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                         CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
            NOTIFYICONDATAA data{};
            data.cbSize = sizeof data;
            data.hWnd = trayWindow;
            data.uID = 3192;
            data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
            data.uCallbackMessage = WM_USER + 1;
            data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(kIcon));
            std::snprintf(data.szTip, sizeof data.szTip, "%s", "Status - Card inserted");
            Shell_NotifyIconA(NIM_ADD, &data);
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0))
                DispatchMessageA(&msg);
            Shell_NotifyIconA(NIM_DELETE, &data);
        });
    ASSERT_TRUE(waitFor([] { return probe::trayIcons().size() == 1; }, uitest::kWait));
    // The icon's window: 32 pixels square, 4 from the right and bottom edges of 1024 by 768.
    const int x = 1024 - 4 - 16, y = 768 - 4 - 16;
    // The icon's window is on the screen before the pointer moves onto it.
    ASSERT_TRUE(waitFor([&] { return shownWindows() > shownBefore; }, uitest::kWait));
    ASSERT_EQ(0, run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)));
    // The tooltip's own timing: it is drawn for the screenshot a moment after
    // the pointer arrives, and the X server lists no window for it to wait on.
    Sleep(300);
    const std::string tipShot = artifactDir() + "/tray-tooltip.png";
    EXPECT_EQ(0, run("import -display " + display.display() + " -window root '" + tipShot + "'"));
    ASSERT_EQ(0, run("xdotool click 3"));
    auto menu = probe::waitForMenu(10000);
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(x, menu->position.x);
    EXPECT_EQ(y, menu->position.y);
    // The menu is in the model; its window is drawn for the screenshot a
    // moment later, with nothing on the X server to wait on.
    Sleep(300);
    const std::string menuShot = artifactDir() + "/tray-menu.png";
    EXPECT_EQ(0, run("import -display " + display.display() + " -window root '" + menuShot + "'"));
    // The menu's bottom edge is at the cursor; "Exit" is its first item of two (22 pixels each, 2 of frame).
    const int exitY = y - (2 * 22 + 4) + 2 + 11;
    ASSERT_EQ(0,
              run("xdotool mousemove " + std::to_string(x + 20) + " " + std::to_string(exitY) + " click 1"));
    program.join();
    EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(105, 0)}), trayCommands);
}
