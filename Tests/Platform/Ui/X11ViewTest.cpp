#include "UiTestSupport.h"
#include "XvfbDisplay.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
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

// A person's use of a dialog: it appears as a real window with the keyboard
// focus, six digits typed on the keyboard go into its edit control, Enter
// ends it with IDOK.
TEST(X11ViewTest, TypedDigitsAndEnterInARealWindowGiveIdOkWithTheDigits)
{
    ::unsetenv("TREVALK_UI_DIR");
    XvfbDisplay display(artifactDir() + "/xvfb.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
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
