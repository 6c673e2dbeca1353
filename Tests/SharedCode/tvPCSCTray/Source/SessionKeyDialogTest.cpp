// The session-key dialog as a user answers it, through the probe: typed and
// confirmed, cancelled, closed by the caption, and what it leaves behind.
#include "SessionKeyDialog.h"
#include "TrayTestSupport.h"

#include "LogCapture.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

#include <future>

using traytest::waitFor;
using traytest::probe::Key;
namespace probe = traytest::probe;

namespace
{
// waitForWindow finds the dialog by this caption.
const char kCaption[] = "tvVantix - Bluetooth Session Key Input";

/// What show() gave: the key, or the text of the exception it threw.
struct Outcome
{
    // Set only when show() throws trevalk::CanceledException; any other exception is not caught
    // here and comes out of the future's get().
    bool cancelled = false;
    std::string key;
    std::string error;
};

// Each test runs show() on an async task, drives the dialog through the probe from the test
// thread, then reads the Outcome from the future.
class SessionKeyDialogTest : public ::testing::Test
{
protected:
    void SetUp() override { traytest::loadTrayTexts(LANG_ENGLISH); }

    /// Opens the dialog on a thread of its own, as the pipe server's listening
    /// thread does, and waits for its window.
    HWND open()
    {
        // std::launch::async forces a thread of its own, so show() can block there while the test
        // thread works the window.
        mOutcome = std::async(std::launch::async,
                              []
                              {
                                  Outcome outcome;
                                  try
                                  {
                                      outcome.key = SessionKeyDialog::show();
                                  }
                                  catch (const trevalk::CanceledException& e)
                                  {
                                      outcome.cancelled = true;
                                      outcome.error = e.what();
                                  }
                                  return outcome;
                              });
        // Waits up to ten seconds; when no window appears, the caller gets a null handle and its
        // own assertion stops the test.
        const auto dialog = probe::waitForWindow(kCaption, 10000);
        EXPECT_TRUE(dialog.has_value());
        return dialog ? dialog->handle : nullptr;
    }

    // The probe's result is dereferenced without a check, so the control must exist.
    HWND control(HWND dialog, int id) { return probe::control(dialog, id)->handle; }

    Outcome outcome()
    {
        // A future can be read with get() only once; each open() assigns a new future before
        // outcome() is called again.
        EXPECT_EQ(std::future_status::ready, mOutcome.wait_for(std::chrono::seconds(10)));
        return mOutcome.get();
    }

    std::future<Outcome> mOutcome;
};
} // namespace

TEST_F(SessionKeyDialogTest, TheTypedKeyIsReturnedWithEnterAndNeverLogged)
{
    // Records the log messages written while it lives, so they can be searched for the key below.
    trevalk::test::LogCapture capture;
    const HWND dialog = open();
    ASSERT_NE(nullptr, dialog);

    const auto window = probe::window(dialog);
    // No parent window, so the dialog is top-level.
    EXPECT_EQ(nullptr, window->parent);
    EXPECT_TRUE(probe::control(dialog, IDC_SESSION_KEY_EDIT)->focused);
    EXPECT_EQ("Please enter the session key displayed on your tvToken",
              probe::control(dialog, IDC_SESSION_KEY_GROUP)->text);
    EXPECT_EQ(IDB_TOKEN, probe::control(dialog, IDC_TOKEN_PICTURE)->imageId);
    // Centred on the desktop.
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    const RECT& r = window->rect;
    // left = (desktop width - dialog width) / 2 in integer division; for example, a 1920-wide
    // desktop and a 400-wide dialog give 760.
    EXPECT_EQ((desktop.right - desktop.left - (r.right - r.left)) / 2, r.left);
    EXPECT_EQ((desktop.bottom - desktop.top - (r.bottom - r.top)) / 2, r.top);

    const HWND edit = control(dialog, IDC_SESSION_KEY_EDIT);
    ASSERT_TRUE(probe::typeText(edit, "4719037"));
    // Removes the last typed character, so "4719037" becomes "471903".
    ASSERT_TRUE(probe::pressKey(edit, Key::Backspace));
    ASSERT_TRUE(probe::pressKey(edit, Key::Return));
    const Outcome result = outcome();
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ("471903", result.key);
    // No captured record may contain the key, yet show() must have logged something under its
    // name.
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find("471903")) << record;
    EXPECT_TRUE(capture.contains("SessionKeyDialog::show"));
}

TEST_F(SessionKeyDialogTest, OkIsAClickTooAndAnEmptyFieldGivesAnEmptyKey)
{
    const HWND dialog = open();
    ASSERT_NE(nullptr, dialog);
    // OK on an untouched field gives an empty string, not an exception.
    ASSERT_TRUE(probe::click(control(dialog, IDOK)));
    const Outcome result = outcome();
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ("", result.key);
}

TEST_F(SessionKeyDialogTest, CancelAndEscapeThrowAndNeverGiveAnEarlierKey)
{
    HWND dialog = open();
    probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), "111111");
    probe::pressKey(control(dialog, IDC_SESSION_KEY_EDIT), Key::Return);
    // A first show() returns its key, so that the cancelled ones below can prove they do not hand
    // back this earlier value.
    ASSERT_EQ("111111", outcome().key);

    for (bool escape : {false, true})
    {
        dialog = open();
        ASSERT_NE(nullptr, dialog);
        probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), "222222");
        // The wait makes sure the text reached the field before cancelling, so the empty key is
        // not explained by nothing having been typed.
        ASSERT_TRUE(waitFor([&] { return probe::control(dialog, IDC_SESSION_KEY_EDIT)->text == "222222"; },
                            traytest::kWait));
        if (escape)
            probe::pressKey(control(dialog, IDC_SESSION_KEY_EDIT), Key::Escape);
        else
            probe::click(control(dialog, IDCANCEL));
        const Outcome result = outcome();
        EXPECT_TRUE(result.cancelled) << (escape ? "Escape" : "Cancel");
        // The exception's what() text, the same for Cancel and Escape.
        EXPECT_EQ("session key input canceled by user", result.error);
        EXPECT_EQ("", result.key);
    }
}

TEST_F(SessionKeyDialogTest, TheCaptionsCloseButtonLeavesTheDialogOpenAndWhite)
{
    const HWND dialog = open();
    ASSERT_NE(nullptr, dialog);
    // Waits for the white background so that it is not read before the dialog has painted it.
    ASSERT_TRUE(
        waitFor([&] { return probe::window(dialog)->background == RGB(255, 255, 255); }, traytest::kWait));
    const RECT before = probe::window(dialog)->rect;
    // After a close from the caption the dialog stays, takes input, and its future is still
    // pending.
    probe::close(dialog);
    probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), "5");
    ASSERT_TRUE(
        waitFor([&] { return probe::control(dialog, IDC_SESSION_KEY_EDIT)->text == "5"; }, traytest::kWait));
    EXPECT_TRUE(probe::window(dialog).has_value());
    EXPECT_EQ(std::future_status::timeout, mOutcome.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(RGB(255, 255, 255), probe::window(dialog)->background);
    EXPECT_EQ(RGB(255, 255, 255), probe::control(dialog, IDC_TOKEN_PICTURE)->background);
    // Typing neither moves the dialog nor makes brushes or pictures again.
    EXPECT_EQ(before.left, probe::window(dialog)->rect.left);
    EXPECT_EQ(before.top, probe::window(dialog)->rect.top);
    // Exactly one brush and one bitmap exist while the dialog is open, and typing does not add to
    // them.
    EXPECT_EQ(1, probe::objectCounts().brushes);
    EXPECT_EQ(1, probe::objectCounts().bitmaps);
    probe::pressKey(control(dialog, IDC_SESSION_KEY_EDIT), Key::Return);
    EXPECT_EQ("5", outcome().key);
}

TEST_F(SessionKeyDialogTest, OnlyTheFirst79CharactersAreTakenAndNothingIsLeftBehind)
{
    const probe::ObjectCounts before = probe::objectCounts();
    const HWND dialog = open();
    ASSERT_NE(nullptr, dialog);
    // All 100 characters reach the edit field, but show() returns only the first 79.
    const std::string typed(100, '7');
    probe::typeText(control(dialog, IDC_SESSION_KEY_EDIT), typed);
    ASSERT_TRUE(waitFor([&] { return probe::control(dialog, IDC_SESSION_KEY_EDIT)->text == typed; },
                        traytest::kWait));
    probe::click(control(dialog, IDOK));
    EXPECT_EQ(std::string(79, '7'), outcome().key);

    // The counts match those from before open(), so the dialog's brush and bitmap are gone once it
    // ends, and no window with its caption is left.
    const probe::ObjectCounts after = probe::objectCounts();
    EXPECT_EQ(before.brushes, after.brushes);
    EXPECT_EQ(before.bitmaps, after.bitmaps);
    EXPECT_FALSE(probe::waitForWindow(kCaption, 0).has_value());
}
