// The reader status thread over a scripted smart-card service: the tray icon
// and tooltip for each reader state, the error display, and the end of the
// thread.
#include "ReaderStatus.h"
#include "ScriptedSmartCard.h"
#include "ThreadProbe.h"
#include "TrayTestSupport.h"

#include <gtest/gtest.h>

using traytest::describeTrayIcon;
using traytest::waitFor;
using traytest::waitForTrayIcon;

namespace
{
// The expected tooltips, compared in full with the tray icon's tip; they come from the English
// table that SetUp loads.
const char kNoCard[] = "trevalk PC/SC KW7R Status - No card present";
const char kInserted[] = "trevalk PC/SC KW7R Status - Card inserted";
const char kInUse[] = "trevalk PC/SC KW7R Status - Card in use";
const char kSystemError[] = "trevalk PC/SC KW7R Status \xE2\x80\x93 System error";

// Each test starts with the error flag and the running flag set and a new window holding a tray
// icon, then runs ReaderStatusThread with that window as its parameter.
class ReaderStatusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        traytest::loadTrayTexts(LANG_ENGLISH);
        TrayState::createTrayLock();
        // The flag starts set so that tests can see the thread clear it after its first successful
        // query, or see it stay set when start-up fails.
        TrayState::error = true;
        // The thread checks this only after a wait returns, so clearing it ends the thread at the
        // next reader change.
        TrayState::running = true;
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        // DefWindowProcA is enough because the window only owns the icon and receives its callback
        // message.
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.lpszClassName = "ReaderStatusTest";
        // The result is not checked, so a class registered by an earlier test in the process does
        // not stop this one; the window creation below is what is asserted.
        RegisterClassExA(&windowClass);
        mWindow = CreateWindowExA(0, "ReaderStatusTest", "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                  CW_USEDEFAULT, 0, nullptr, nullptr, TrayState::instance, nullptr);
        ASSERT_NE(nullptr, mWindow);
        // The icon is added with the no-card state while the error flag is set, yet it shows the
        // system-error tip, so the error flag decides what is displayed.
        ASSERT_TRUE(ShowTrayIconState(NIM_ADD, mWindow, READER_STATE_NO_CARD));
    }

    void TearDown() override
    {
        // Only the handle is released here.
        if (mThread != nullptr)
            CloseHandle(mThread);
    }

    void start()
    {
        // The window is the thread's parameter. mThreadId lets waitUntilBlocked find this thread.
        mThread = CreateThread(nullptr, 0, ReaderStatusThread, mWindow, 0, &mThreadId);
        ASSERT_NE(nullptr, mThread);
    }

    /// The thread's exit code once it has ended.
    DWORD exitCode()
    {
        // Waits up to ten seconds; if the thread has not ended by then, this expectation fails and
        // the code read below stays STILL_ACTIVE.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mThread, 10000));
        // Preset so that a failed GetExitCodeThread still yields a value that means "not ended".
        DWORD code = STILL_ACTIVE;
        GetExitCodeThread(mThread, &code);
        return code;
    }

    HWND mWindow = nullptr;
    HANDLE mThread = nullptr;
    DWORD mThreadId = 0;
};
} // namespace

TEST_F(ReaderStatusTest, EachReaderStateHasItsTooltipAndIcon)
{
    // The scripted service knows a reader named TRAY_READER_NAME, so the thread's queries succeed.
    ScriptedSmartCard service(TRAY_READER_NAME);
    // Right after start the icon shows the error until the first query.
    EXPECT_EQ(kSystemError, traytest::trayIcon()->tip);
    EXPECT_EQ(IDI_TRAY_RED, traytest::trayIcon()->iconId);
    start();
    // The first successful query on an empty reader shows the no-card tip and clears the error
    // flag.
    ASSERT_TRUE(waitForTrayIcon(kNoCard, IDI_TRAY_RED)) << describeTrayIcon();
    EXPECT_FALSE(TrayState::error);

    const struct
    {
        DWORD state;
        const char* tip;
        WORD icon;
    } steps[] = {
        // Presence alone changes the display too.
        {SCARD_STATE_PRESENT, kInserted, IDI_TRAY_GREEN},
        {SCARD_STATE_PRESENT | SCARD_STATE_INUSE, kInUse, IDI_TRAY_BLUE},
        {SCARD_STATE_PRESENT, kInserted, IDI_TRAY_GREEN},
        {SCARD_STATE_EMPTY, kNoCard, IDI_TRAY_RED},
        {SCARD_STATE_PRESENT | SCARD_STATE_INUSE, kInUse, IDI_TRAY_BLUE},
        // The card goes while it is used.
        {SCARD_STATE_EMPTY, kNoCard, IDI_TRAY_RED},
    };
    // Setting a state wakes the thread's wait; the tip and icon must follow before the next step
    // is set.
    for (const auto& step : steps)
    {
        service.setState(step.state);
        EXPECT_TRUE(waitForTrayIcon(step.tip, step.icon)) << step.tip << ": " << describeTrayIcon();
    }
    const auto icon = traytest::trayIcon();
    EXPECT_EQ(mWindow, icon->window);
    // Notifications from the icon reach the window as WM_USER + 1.
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), icon->callbackMessage);
}

TEST_F(ReaderStatusTest, ACardInUseAtStartShowsInsertedUntilTheNextChange)
{
    ScriptedSmartCard service(TRAY_READER_NAME);
    service.setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    start();
    // Present wins at the first evaluation.
    ASSERT_TRUE(waitForTrayIcon(kInserted, IDI_TRAY_GREEN)) << describeTrayIcon();
    // A count of one waiting call means the thread has finished its first evaluation and is
    // blocked again, so the tip checked next is the settled one.
    ASSERT_TRUE(waitFor([&] { return service.waitingCalls() == 1; }, traytest::kWait));
    EXPECT_EQ(kInserted, traytest::trayIcon()->tip);
    // After the first evaluation in use wins: the application lets the card
    // go and takes it again.
    const int before = service.statusCalls();
    // The card stays present without the in-use bit. One more status call and a return to the wait
    // show that the thread has handled the change, and the tip is still inserted.
    service.setState(SCARD_STATE_PRESENT);
    ASSERT_TRUE(waitFor([&] { return service.statusCalls() > before && service.waitingCalls() == 1; },
                        traytest::kWait));
    EXPECT_EQ(kInserted, traytest::trayIcon()->tip);
    service.setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    EXPECT_TRUE(waitForTrayIcon(kInUse, IDI_TRAY_BLUE)) << describeTrayIcon();
}

TEST_F(ReaderStatusTest, InUseWithoutPresenceAtStartShowsInUse)
{
    ScriptedSmartCard service(TRAY_READER_NAME);
    service.setState(SCARD_STATE_INUSE);
    start();
    // Without the present bit, in-use alone shows the in-use tip from the first evaluation.
    EXPECT_TRUE(waitForTrayIcon(kInUse, IDI_TRAY_BLUE)) << describeTrayIcon();
}

TEST_F(ReaderStatusTest, WithoutTheServiceTheErrorStaysAndTheThreadEnds)
{
    ScriptedSmartCard service(TRAY_READER_NAME);
    // With the service stopped, the thread's start-up query fails.
    service.stopService();
    start();
    // -1 as a DWORD is 4294967295, the exit code the thread gives when it fails.
    EXPECT_EQ(static_cast<DWORD>(-1), exitCode());
    EXPECT_TRUE(TrayState::error);
    EXPECT_TRUE(waitForTrayIcon(kSystemError, IDI_TRAY_RED)) << describeTrayIcon();
    // No open contexts: any context the thread opened was released before it ended.
    EXPECT_EQ(0, service.openContexts());
}

TEST_F(ReaderStatusTest, AReaderThatTheServiceDoesNotKnowGivesTheErrorAndReleasesTheContext)
{
    // The service knows only this other name, so the tray's reader is unknown to it.
    ScriptedSmartCard service("trevalk Quenlor 0001 1");
    start();
    EXPECT_EQ(static_cast<DWORD>(-1), exitCode());
    EXPECT_TRUE(waitForTrayIcon(kSystemError, IDI_TRAY_RED)) << describeTrayIcon();
    EXPECT_EQ(0, service.openContexts());
}

TEST_F(ReaderStatusTest, FailedQueriesLaterOnKeepTheDisplayAndAreRetried)
{
    ScriptedSmartCard service(TRAY_READER_NAME);
    service.setState(SCARD_STATE_PRESENT);
    start();
    ASSERT_TRUE(waitForTrayIcon(kInserted, IDI_TRAY_GREEN)) << describeTrayIcon();
    ASSERT_TRUE(waitFor([&] { return service.waitingCalls() == 1; }, traytest::kWait));
    const int before = service.statusCalls();
    // The next three status queries fail. After the wake-up the thread needs at least four calls,
    // three failing and one succeeding, before it waits again, hence before + 4.
    service.failStatusCalls(3);
    service.setState(SCARD_STATE_PRESENT); // wakes the wait, which then fails three times
    ASSERT_TRUE(waitFor([&] { return service.statusCalls() >= before + 4 && service.waitingCalls() == 1; },
                        traytest::kWait));
    EXPECT_EQ(kInserted, traytest::trayIcon()->tip);
    // Failures after start-up leave the error flag clear and the tooltip unchanged.
    EXPECT_FALSE(TrayState::error);
    service.setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    EXPECT_TRUE(waitForTrayIcon(kInUse, IDI_TRAY_BLUE)) << describeTrayIcon();
}

TEST_F(ReaderStatusTest, TheThreadEndsWhenItFindsTheRunningFlagClearedAfterAWait)
{
    ScriptedSmartCard service(TRAY_READER_NAME);
    start();
    ASSERT_TRUE(waitForTrayIcon(kNoCard, IDI_TRAY_RED)) << describeTrayIcon();
    ASSERT_TRUE(waitFor([&] { return service.waitingCalls() == 1; }, traytest::kWait));
    // Cleared while the thread is already blocked in its wait.
    TrayState::running = false;
    // It waits without a limit and notices nothing until the reader changes.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(mThreadId));
    EXPECT_EQ(1, service.waitingCalls());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mThread, 0));
    // The change ends the wait; the thread then sees the running flag cleared, ends with 0 and
    // releases its context.
    service.setState(SCARD_STATE_PRESENT);
    EXPECT_EQ(0u, exitCode());
    EXPECT_EQ(0, service.openContexts());
}

TEST_F(ReaderStatusTest, GermanTextsComeFromTheGermanTable)
{
    // Replaces the English table that SetUp loaded, before the thread starts.
    traytest::loadTrayTexts(LANG_GERMAN);
    ScriptedSmartCard service(TRAY_READER_NAME);
    service.setState(SCARD_STATE_PRESENT);
    start();
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Karte eingelegt", IDI_TRAY_GREEN))
        << describeTrayIcon();
    service.setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Karte in Benutzung", IDI_TRAY_BLUE))
        << describeTrayIcon();
    service.setState(SCARD_STATE_EMPTY);
    EXPECT_TRUE(waitForTrayIcon("trevalk PC/SC KW7R Status - Karte nicht vorhanden", IDI_TRAY_RED))
        << describeTrayIcon();
}
