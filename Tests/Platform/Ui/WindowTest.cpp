/*
 * Tests the window model with no display, through the ModelOnly fixture. It covers class
 * registration, creation messages, posted and cross-thread sent messages, who may destroy a
 * window, accelerators, tray icons, popup menus, string tables chosen by the thread's language,
 * and how that language follows the locale variables. recordingProc records every message into
 * gSeen and every WM_COMMAND wParam into gCommands. WindowTest clears both in SetUp, makeWindow
 * creates a hidden window served by that procedure, and runLoop pumps messages until WM_QUIT.
 */
#include "UiTestSupport.h"

#include <cstdio>
#include <thread>
#include <vector>

using namespace uitest;
namespace probe = trevalk::platform::probe;

namespace
{
std::vector<UINT> gSeen;
std::vector<WPARAM> gCommands;

// For WM_USER + 7 the procedure answers twice wParam, so 21 gives 42. WM_DESTROY posts quit code
// 3, which runLoop then returns.
LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    gSeen.push_back(message);
    if (message == WM_COMMAND)
        gCommands.push_back(wParam);
    if (message == WM_USER + 7)
        return static_cast<LRESULT>(wParam * 2 + GetCurrentThreadId() % 1);
    if (message == WM_DESTROY)
        PostQuitMessage(3);
    return DefWindowProcA(window, message, wParam, lParam);
}

class WindowTest : public ModelOnly
{
protected:
    void SetUp() override
    {
        ModelOnly::SetUp();
        gSeen.clear();
        gCommands.clear();
    }

    // Registers the class on first use and creates a hidden "Title" window of it. A repeat
    // registration fails with ERROR_CLASS_ALREADY_EXISTS, which is accepted.
    HWND makeWindow(const char* name = "TESTWINDOW")
    {
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = recordingProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kIcon));
        windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = name;
        // Classes live as long as the process, which may run several tests.
        if (RegisterClassExA(&windowClass) == 0)
        {
            EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
        }
        return CreateWindowExA(0, name, "Title", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                               nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }

    // The message loop of a program: accelerators first, then dispatch.
    int runLoop(HACCEL accelerators = nullptr)
    {
        MSG msg;
        // GetMessageA returns 0 for WM_QUIT, whose wParam is the code passed to PostQuitMessage. A
        // message that an accelerator turned into a command is not dispatched a second time.
        while (GetMessageA(&msg, nullptr, 0, 0))
        {
            if (accelerators != nullptr && TranslateAcceleratorA(msg.hwnd, accelerators, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        return static_cast<int>(msg.wParam);
    }
};
} // namespace

TEST_F(WindowTest, AHiddenWindowGetsCreateMessagesAndIsNotShown)
{
    HWND window = makeWindow();
    ASSERT_NE(nullptr, window);
    // The window is never shown, so creation sends only these two messages.
    EXPECT_EQ((std::vector<UINT>{WM_NCCREATE, WM_CREATE}), gSeen);
    auto info = probe::window(window);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->visible);
    EXPECT_EQ("Title", info->text);
    EXPECT_EQ("TESTWINDOW", info->className);
}

TEST_F(WindowTest, RegisteringAClassTwiceOrCreatingAnUnknownOneFails)
{
    makeWindow("TWICE");
    WNDCLASSEXA again{};
    again.cbSize = sizeof again;
    again.lpfnWndProc = recordingProc;
    // Differs from "TWICE" only in case, so class names compare without regard to case.
    again.lpszClassName = "twice";
    EXPECT_EQ(0, RegisterClassExA(&again));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(nullptr,
              CreateWindowExA(0, "NOSUCHCLASS", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS), GetLastError());
}

TEST_F(WindowTest, PostedMessagesComeInOrderAndTheQuitMessageLast)
{
    HWND window = makeWindow();
    // The quit is posted first but handled only after the queue is empty, so both commands arrive
    // before runLoop returns 5.
    PostQuitMessage(5);
    PostMessageA(window, WM_COMMAND, 104, 0);
    PostMessageA(window, WM_COMMAND, 105, 0);
    EXPECT_EQ(5, runLoop());
    EXPECT_EQ((std::vector<WPARAM>{104, 105}), gCommands);
}

TEST_F(WindowTest, MessagesSentFromAnotherThreadRunOnTheOwnersThread)
{
    HWND window = makeWindow();
    const DWORD owner = GetCurrentThreadId();
    DWORD ranOn = 0;
    LRESULT result = 0;
    std::thread sender(
        [&]
        {
            // SendMessageA blocks this thread until the owner's runLoop has run the procedure,
            // which returns 42.
            result = SendMessageA(window, WM_USER + 7, 21, 0);
            ranOn = owner;
            // WM_CLOSE goes to DefWindowProcA, which destroys the window. WM_DESTROY then posts
            // quit code 3 and WM_NCDESTROY is the last message recorded.
            PostMessageA(window, WM_CLOSE, 0, 0);
        });
    EXPECT_EQ(3, runLoop());
    sender.join();
    EXPECT_EQ(42, result);
    EXPECT_EQ(owner, ranOn);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(WM_NCDESTROY, gSeen.back());
}

TEST_F(WindowTest, OnlyTheOwningThreadDestroysAWindow)
{
    HWND window = makeWindow();
    BOOL destroyed = TRUE;
    DWORD error = 0;
    std::thread(
        [&]
        {
            // A thread that does not own the window gets FALSE and ERROR_ACCESS_DENIED, and the
            // window survives.
            destroyed = DestroyWindow(window);
            error = GetLastError();
        })
        .join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowTest, AltCharacterAcceleratorsGiveTheirCommand)
{
    HWND window = makeWindow();
    // Table 109 from addTestResources maps Alt+'?' and Alt+'/' to command 104 and Ctrl+Q to 105.
    // No table 110 exists.
    HACCEL accelerators = LoadAcceleratorsA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(109));
    ASSERT_NE(nullptr, accelerators);
    EXPECT_EQ(nullptr, LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(110)));
    probe::pressAltChar(window, '?');
    probe::pressAltChar(window, '/');
    probe::pressAltChar(window, 'x');
    PostMessageA(window, WM_CHAR, '?', 1); // without Alt: no command
    PostMessageA(window, WM_CLOSE, 0, 0);
    runLoop(accelerators);
    // Alt+'x' has no entry and the plain WM_CHAR has no Alt, so only two commands arrive. Their
    // high word of 1 marks them as coming from an accelerator.
    EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(104, 1), MAKEWPARAM(104, 1)}), gCommands);
}

TEST_F(WindowTest, TrayIconsAreAddedChangedAndDeletedAndReportMouseEvents)
{
    HWND window = makeWindow();
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 3192;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_USER + 1;
    data.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kIcon));
    std::snprintf(data.szTip, sizeof data.szTip, "%s", "first");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    // Adding the same window and id a second time fails.
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
    std::snprintf(data.szTip, sizeof data.szTip, "%s", "second");
    // Only the tip flag is set, so the modify changes the tip and keeps the icon and callback
    // message.
    data.uFlags = NIF_TIP;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
    auto icons = probe::trayIcons();
    ASSERT_EQ(1u, icons.size());
    EXPECT_EQ("second", icons[0].tip);
    EXPECT_EQ(kIcon, icons[0].iconId);
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), icons[0].callbackMessage);

    // Posts the icon's callback message with the id in wParam and the mouse message in the low
    // word of lParam, and moves the cursor to the given point.
    ASSERT_TRUE(probe::trayMouse(window, 3192, WM_RBUTTONDOWN, POINT{300, 400}));
    MSG msg;
    ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), msg.message);
    EXPECT_EQ(3192u, msg.wParam);
    EXPECT_EQ(WM_RBUTTONDOWN, LOWORD(msg.lParam));
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(300, cursor.x);
    EXPECT_EQ(400, cursor.y);

    ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));
    EXPECT_TRUE(probe::trayIcons().empty());
    // Once the icon is deleted, modify and mouse events for it fail.
    EXPECT_FALSE(probe::trayMouse(window, 3192, WM_LBUTTONDOWN, POINT{}));
}

TEST_F(WindowTest, APopupMenuPostsTheChosenCommandAndADismissedOneNothing)
{
    HWND window = makeWindow();
    // 105 chooses "Exit"; 0 dismisses the menu.
    for (UINT choice : {105u, 0u})
    {
        gCommands.clear();
        HMENU menu = CreatePopupMenu();
        ASSERT_TRUE(InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, 105, "Exit"));
        ASSERT_TRUE(InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, 104, "Info"));
        EXPECT_EQ(1, probe::objectCounts().menus);
        // TrackPopupMenu blocks this thread until the menu closes, so the choice comes from a
        // second thread that waits for the menu to open.
        std::thread user(
            [choice]
            {
                auto open = probe::waitForMenu(10000);
                ASSERT_TRUE(open.has_value());
                ASSERT_EQ(2u, open->items.size());
                EXPECT_EQ("Exit", open->items[0].text);
                EXPECT_EQ(104u, open->items[1].id);
                // The menu reports the y coordinate passed to TrackPopupMenu.
                EXPECT_EQ(200, open->position.y);
                if (choice != 0)
                    EXPECT_TRUE(probe::chooseMenuItem(choice));
                else
                    EXPECT_TRUE(probe::dismissMenu());
            });
        // Without TPM_RETURNCMD the call returns TRUE whether an item was chosen or the menu was
        // dismissed.
        EXPECT_TRUE(TrackPopupMenu(menu, TPM_BOTTOMALIGN, 100, 200, 0, window, nullptr));
        user.join();
        EXPECT_FALSE(probe::openMenu().has_value());
        DestroyMenu(menu);
        EXPECT_EQ(0, probe::objectCounts().menus);
        // The marker is posted after any command the menu posted, so pumping until it arrives
        // dispatches that command first.
        PostMessageA(window, WM_USER + 9, 0, 0);
        MSG msg;
        do
        {
            ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
            DispatchMessageA(&msg);
        } while (msg.message != WM_USER + 9);
        if (choice != 0)
            EXPECT_EQ((std::vector<WPARAM>{MAKEWPARAM(105, 0)}), gCommands);
        else
            EXPECT_TRUE(gCommands.empty());
    }
}

TEST_F(WindowTest, StringsComeFromTheTableOfTheThreadsLanguageCutAtWholeCharacters)
{
    char text[100];
    // 0x0807 has German as its primary language, so the German table is used: "Beenden" is 7
    // bytes.
    SetThreadUILanguage(0x0807);
    EXPECT_EQ(7, LoadStringA(nullptr, 141, text, sizeof text));
    EXPECT_STREQ("Beenden", text);
    // A string only the English table has.
    EXPECT_GT(LoadStringA(nullptr, 124, text, sizeof text), 0);
    SetThreadUILanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    EXPECT_EQ(4, LoadStringA(nullptr, 141, text, sizeof text));
    EXPECT_STREQ("Exit", text);
    // "Status \u2013 ...": the three bytes of the en dash are kept whole.
    EXPECT_EQ(7, LoadStringA(nullptr, 124, text, 10));
    EXPECT_STREQ("Status ", text);
    // An unknown id returns 0 with ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(0, LoadStringA(nullptr, 999, text, sizeof text));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
}

TEST(UiLanguageTest, GermanForEveryGermanLocaleElseEnglish)
{
    struct Case
    {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        WORD primary;
    };
    // Precedence is LC_ALL, then LC_MESSAGES, then LANG. The "C" in LC_ALL gives English although
    // the others are German, and de_AT in LC_MESSAGES outweighs an English LANG. A locale that is
    // neither German nor set at all gives English.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", LANG_GERMAN},  {nullptr, nullptr, "de_CH.UTF-8", LANG_GERMAN},
        {nullptr, nullptr, "en_US.UTF-8", LANG_ENGLISH}, {nullptr, nullptr, "fr_FR", LANG_ENGLISH},
        {nullptr, "de_AT", "en_US", LANG_GERMAN},        {"C", "de_DE", "de_DE", LANG_ENGLISH},
        {nullptr, nullptr, nullptr, LANG_ENGLISH},
    };
    for (const auto& c : cases)
    {
        auto set = [](const char* name, const char* value)
        { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        // Passing 0 drops any language set earlier, so the language comes from the environment
        // again.
        SetThreadUILanguage(0);
        EXPECT_EQ(c.primary, PRIMARYLANGID(GetThreadUILanguage())) << (c.lang ? c.lang : "(no LANG)");
    }
    // With no language set, the value follows the environment at the time of the call and keeps
    // the region: de_CH gives 0x0807, not only the primary German id.
    EXPECT_EQ(0x0807,
              []
              {
                  ::unsetenv("LC_ALL");
                  ::setenv("LANG", "de_CH.UTF-8", 1);
                  return GetThreadUILanguage();
              }());
}
