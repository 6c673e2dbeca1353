/*
 * Drives modal dialogs of the UI layer through the probe. Each test shows the session-key dialog
 * on its own thread with showKeyDialog and waits for its window. It then types, clicks, presses
 * keys or closes the window, and reads the value DialogBoxParamA returned through the future.
 * KeyDialog's procedure keeps its text, brush and settings in static fields, which
 * DialogTest::SetUp resets before every test so nothing leaks between tests. The probe's object
 * counts then show whether the brush and bitmap made in WM_INITDIALOG are deleted in WM_DESTROY.
 */
#include "UiTestSupport.h"

#include <atomic>
#include <thread>

using namespace uitest;
namespace probe = trevalk::platform::probe;

namespace
{
// A dialog procedure in the way the session-key dialog uses the calls: a
// white brush made at start and deleted at the end, the edit text read on
// OK, WM_CLOSE reported as handled when closeHandled is set.
struct KeyDialog
{
    // The procedure writes this only on IDOK, so after a cancel it keeps the empty value SetUp
    // left.
    static std::string typed;
    // Created in WM_INITDIALOG and returned for the dialog and static colour messages, which
    // paints both white. WM_DESTROY deletes it and sets it back to null.
    static HBRUSH brush;
    // Chooses what WM_CLOSE returns: TRUE keeps the dialog open, and FALSE leaves the close to
    // default handling.
    static bool closeHandled;
    // Atomic because the dialog thread increments it while the test thread reads it.
    static std::atomic<int> initCount;

    // Handles the dialog's messages on the dialog's own thread. Its results reach the tests
    // through the statics above and the value passed to EndDialog.
    static INT_PTR CALLBACK proc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
    {
        switch (message)
        {
        case WM_INITDIALOG:
        {
            ++initCount;
            brush = CreateSolidBrush(RGB(255, 255, 255));
            // STM_SETIMAGE returns the image the picture control held before. Deleting a non-null
            // one keeps only the new bitmap alive.
            HANDLE bitmap = LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kBitmap), IMAGE_BITMAP, 0,
                                       0, LR_DEFAULTCOLOR);
            HANDLE previous = reinterpret_cast<HANDLE>(SendDlgItemMessageA(
                dialog, kPicture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
            if (previous != nullptr)
                DeleteObject(previous);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK)
            {
                char text[80] = {};
                // The 80-byte buffer holds at most 79 characters plus NUL, so a longer entry is
                // cut. A 100-character entry arrives as 79.
                GetDlgItemTextA(dialog, kEdit, text, sizeof text);
                typed = text;
                // wParam becomes the dialog result, which the tests compare with IDOK.
                EndDialog(dialog, static_cast<INT_PTR>(wParam));
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL)
            {
                EndDialog(dialog, static_cast<INT_PTR>(wParam));
                return TRUE;
            }
            // Any other command is left to default handling.
            return FALSE;
        case WM_CTLCOLORDLG:
            return reinterpret_cast<INT_PTR>(brush);
        case WM_CTLCOLORSTATIC:
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0));
            SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            // Black text on a transparent background lets the white brush show through the static
            // and picture controls.
            return reinterpret_cast<INT_PTR>(brush);
        case WM_CLOSE:
            // Returning FALSE lets the default processing turn the close into IDCANCEL, which ends
            // the dialog.
            return closeHandled ? TRUE : FALSE;
        case WM_DESTROY:
        {
            // STM_GETIMAGE fetches the bitmap set in WM_INITDIALOG so it can be deleted along with
            // the brush. Both counts must then drop to zero.
            HANDLE bitmap = reinterpret_cast<HANDLE>(
                SendDlgItemMessageA(dialog, kPicture, STM_GETIMAGE, IMAGE_BITMAP, 0));
            DeleteObject(bitmap);
            DeleteObject(brush);
            brush = nullptr;
            return FALSE;
        }
        default:
            return FALSE;
        }
    }
};
std::string KeyDialog::typed;
HBRUSH KeyDialog::brush = nullptr;
bool KeyDialog::closeHandled = true;
std::atomic<int> KeyDialog::initCount{0};

// Shows the key dialog on a thread of its own, as a pipe server's thread does.
std::future<INT_PTR> showKeyDialog()
{
    // DialogBoxParamA blocks in its modal loop until EndDialog. Running it asynchronously leaves
    // the test thread free to drive the window, and the future carries the result.
    return std::async(std::launch::async,
                      []
                      {
                          return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kKeyDialog),
                                                 nullptr, &KeyDialog::proc, 0);
                      });
}

class DialogTest : public ModelOnly
{
protected:
    // The statics would otherwise carry text, the close setting and the init count from one test
    // into the next.
    void SetUp() override
    {
        ModelOnly::SetUp();
        KeyDialog::typed.clear();
        KeyDialog::closeHandled = true;
        KeyDialog::initCount = 0;
    }

    HWND edit(HWND dialog) { return probe::control(dialog, kEdit)->handle; }
};
} // namespace

TEST_F(DialogTest, EnterReturnsIdOkWithTheTypedTextAndFocusStartsInTheEdit)
{
    auto result = showKeyDialog();
    auto dialog = waitForDialog("Session Key Input");
    auto field = probe::control(dialog.handle, kEdit);
    ASSERT_TRUE(field.has_value());
    EXPECT_TRUE(field->focused);
    ASSERT_TRUE(probe::typeText(field->handle, "1234567"));
    // Backspace removes the last of the seven digits typed, leaving "123456" for the OK handler to
    // read.
    ASSERT_TRUE(probe::pressKey(field->handle, probe::Key::Backspace));
    ASSERT_TRUE(probe::pressKey(field->handle, probe::Key::Return));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDOK, result.get());
    EXPECT_EQ("123456", KeyDialog::typed);
    // After EndDialog the window has been destroyed.
    EXPECT_FALSE(IsWindow(dialog.handle));
}

TEST_F(DialogTest, EscapeAndCancelGiveIdCancel)
{
    // The first round cancels with Escape, the second with a click on the Cancel button. Both must
    // give IDCANCEL.
    for (bool escape : {true, false})
    {
        auto result = showKeyDialog();
        auto dialog = waitForDialog("Session Key Input");
        probe::typeText(edit(dialog.handle), "99");
        if (escape)
            probe::pressKey(edit(dialog.handle), probe::Key::Escape);
        else
            probe::click(probe::control(dialog.handle, IDCANCEL)->handle);
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(IDCANCEL, result.get());
        // Although "99" was typed, cancel never reads the edit.
        EXPECT_EQ("", KeyDialog::typed);
    }
}

TEST_F(DialogTest, ClickOnOkReadsTheTextTooAndTextIsCutByTheReadBuffer)
{
    auto result = showKeyDialog();
    auto dialog = waitForDialog("Session Key Input");
    const std::string longText(100, '7');
    probe::typeText(edit(dialog.handle), longText);
    // The test waits until all 100 characters are in the edit, so that the 79-character result
    // comes from the read buffer and not from typing still in progress.
    ASSERT_TRUE(
        waitFor([&] { return probe::control(dialog.handle, kEdit)->text == longText; }, uitest::kWait));
    probe::click(probe::control(dialog.handle, IDOK)->handle);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDOK, result.get());
    EXPECT_EQ(std::string(79, '7'), KeyDialog::typed);
}

TEST_F(DialogTest, CloseThatTheProcedureHandlesLeavesTheDialogOpenAndPaintedWhite)
{
    auto result = showKeyDialog();
    auto dialog = waitForDialog("Session Key Input");
    // The test waits until the first paint has applied the brush from WM_CTLCOLORDLG.
    ASSERT_TRUE(waitFor([&] { return probe::window(dialog.handle)->background == RGB(255, 255, 255); },
                        uitest::kWait));
    // With closeHandled true the procedure swallows WM_CLOSE. The dialog stays open and still
    // takes input.
    probe::close(dialog.handle);
    probe::typeText(edit(dialog.handle), "5");
    ASSERT_TRUE(waitFor([&] { return probe::control(dialog.handle, kEdit)->text == "5"; }, uitest::kWait));
    // A zero wait shows that the dialog has not ended.
    EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(RGB(255, 255, 255), probe::window(dialog.handle)->background);
    EXPECT_EQ(RGB(255, 255, 255), probe::control(dialog.handle, kPicture)->background);
    // One WM_INITDIALOG and one live brush show the dialog was not recreated and nothing leaked on
    // close.
    EXPECT_EQ(1, KeyDialog::initCount.load());
    EXPECT_EQ(1, probe::objectCounts().brushes);
    probe::pressKey(dialog.handle, probe::Key::Escape);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDCANCEL, result.get());
}

TEST_F(DialogTest, CloseThatTheProcedureDoesNotHandleGivesIdCancel)
{
    // The procedure now returns FALSE for WM_CLOSE, so default handling ends the dialog with
    // IDCANCEL.
    KeyDialog::closeHandled = false;
    auto result = showKeyDialog();
    auto dialog = waitForDialog("Session Key Input");
    probe::close(dialog.handle);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDCANCEL, result.get());
}

TEST_F(DialogTest, EveryBrushAndBitmapOfADialogIsReleasedWhenItEnds)
{
    // Two rounds show that each dialog frees its own brush and bitmap, not just the last one.
    for (int round = 0; round < 2; ++round)
    {
        auto result = showKeyDialog();
        auto dialog = waitForDialog("Session Key Input");
        EXPECT_EQ(kBitmap, probe::control(dialog.handle, kPicture)->imageId);
        EXPECT_EQ(1, probe::objectCounts().bitmaps);
        probe::pressKey(dialog.handle, probe::Key::Escape);
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    }
    // Both counts must be zero after the two dialogs have ended.
    const auto counts = probe::objectCounts();
    EXPECT_EQ(0, counts.brushes);
    EXPECT_EQ(0, counts.bitmaps);
}

TEST_F(DialogTest, DialogsWithoutTemplateFailAndCenteredDialogsSitInTheMiddle)
{
    // An id with no dialog template fails at once with -1, and no window is created.
    EXPECT_EQ(-1, DialogBoxParamA(nullptr, MAKEINTRESOURCEA(4711), nullptr, &KeyDialog::proc, 0));
    auto result = std::async(std::launch::async,
                             []
                             {
                                 return DialogBoxParamA(
                                     nullptr, MAKEINTRESOURCEA(kInfoDialog), nullptr,
                                     [](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR
                                     {
                                         if (message == WM_INITDIALOG)
                                             return SetDlgItemTextA(dialog, 147, "V 1.2.3.4");
                                         if (message == WM_COMMAND &&
                                             (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
                                             return EndDialog(dialog, LOWORD(wParam));
                                         return FALSE;
                                     },
                                     0);
                             });
    auto dialog = waitForDialog("Info");
    RECT screen{};
    GetWindowRect(GetDesktopWindow(), &screen);
    // Horizontal centring takes the desktop's right edge as its width. For example, a right edge
    // of 1920 and a dialog 400 wide give a left edge of 760.
    EXPECT_EQ((screen.right - (dialog.rect.right - dialog.rect.left)) / 2, dialog.rect.left);
    EXPECT_EQ("V 1.2.3.4", probe::control(dialog.handle, 147)->text);
    // The second window the probe lists must show the kIcon image.
    EXPECT_EQ(kIcon, probe::windows()[1].imageId);
    // The OK button has the focus: Enter is its command.
    probe::pressKey(probe::control(dialog.handle, IDOK)->handle, probe::Key::Return);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(IDOK, result.get());
}
