#include "UiTestSupport.h"
#include "XvfbDisplay.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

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
    auto result = std::async(std::launch::async, [] {
        return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kKeyDialog), nullptr, keyDialog, 0);
    });
    auto dialog = waitForDialog("Session Key Input");
    ASSERT_EQ(0, run("xdotool search --sync --onlyvisible --name 'Session Key Input' >/dev/null"));
    ASSERT_TRUE(waitFor([] { return std::system("xdotool getwindowfocus getwindowname | grep -q 'Session Key Input'") == 0; }));
    ASSERT_EQ(0, run("xdotool type --delay 30 123456"));
    ASSERT_TRUE(waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "123456"; }));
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
        auto result = std::async(std::launch::async, [] {
            return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kKeyDialog), nullptr, keyDialog, 0);
        });
        auto dialog = waitForDialog("Session Key Input");
        ASSERT_EQ(0, run("xdotool search --sync --onlyvisible --name 'Session Key Input' >/dev/null"));
        ASSERT_TRUE(waitFor([] { return std::system("xdotool getwindowfocus getwindowname | grep -q 'Session Key Input'") == 0; }));
        ASSERT_EQ(0, run("xdotool type --delay 30 12a && xdotool key BackSpace"));
        ASSERT_TRUE(waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "12"; }));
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
