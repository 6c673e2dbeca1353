/*
 * Runs the tray program. WinMain picks German or English, fills TrayState with the texts and
 * versions, and builds the window name from the base name, the desktop name and the user name. It
 * then registers the window class, starts the pipe server and, after a pause, creates the tray
 * lock. InitTrayInstance ends a second instance of the same name; otherwise it creates the window,
 * starts the reader status thread and adds the icon. The message loop runs until Exit destroys the
 * window, and both ways out of WinMain stop the pipe server.
 */
#include "tvPCSCTray.h"

#include "NamedPipeClientServerCallBack.h"
#include "ReaderStatus.h"
#include "TrayResources.h"
#include "TrayState.h"
#include "resource.h"

#include "NamedPipeClientServer.h"

#include "uiresource.h"

#include <Poco/AutoPtr.h>
#include <Poco/EventLogChannel.h>
#include <Poco/Message.h>
#include <Poco/SharedPtr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace
{
// Constructed before WinMain runs, with addTrayResources as the function that builds the program's
// resources.
const trevalk::platform::resources::Registration gResources(&addTrayResources);

/// The pipe server that answers the driver's session-key queries.
Poco::SharedPtr<trevalk::NamedPipeClientServer> gPipeServer;

/// The handle of the single-instance mutex, open until the process ends.
HANDLE gInstanceMutex = nullptr;

/// Appends text to the window name, cut so that it stays within its buffer.
void appendToWindowName(const char* text)
{
    const std::size_t used = std::strlen(TrayState::windowName);
    // One character stays free for the terminator, which strncat always writes. With 10 characters
    // used, room is 89 and the name ends at 99 characters at most.
    const std::size_t room = sizeof(TrayState::windowName) - 1 - used;
    std::strncat(TrayState::windowName, text, room);
}

void appendDesktopName()
{
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    DWORD needed = 0;
    // The first call, with no buffer, only asks for the size. If it succeeds, or fails for another
    // reason, the desktop name is left out.
    if (GetUserObjectInformationA(desktop, UOI_NAME, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return;
    // The extra zero keeps the name terminated whatever the second call writes.
    std::vector<char> name(needed + 1, '\0');
    if (GetUserObjectInformationA(desktop, UOI_NAME, name.data(), needed, &needed))
        appendToWindowName(name.data());
}

void appendUserName()
{
    char user[257];
    std::memset(user, 0, sizeof(user));
    DWORD size = sizeof(user);
    if (!GetUserNameA(user, &size))
        user[0] = '\0';
    appendToWindowName(user);
}

void loadText(UINT id, char* buffer)
{
    // LoadStringA cuts a longer text to kTextSize - 1 characters and terminates it.
    LoadStringA(TrayState::instance, id, buffer, TrayState::kTextSize);
}

void readVersion(LPCSTR path, char* buffer)
{
    std::memset(buffer, 0, TrayState::kVersionSize);
    // Any failure leaves the same placeholder that the info dialog's version statics start with.
    if (ReadProductVersion(path, buffer, TrayState::kVersionSize) != 1)
        std::strcpy(buffer, "V ?.?.?.?");
}

/// Says on the standard error stream and in the system's event log that the
/// driver cannot reach this program: without a pipe instance the program
/// runs on, but no session key can be asked for.
void reportPipeNotOffered()
{
    const std::string text = std::string("cannot offer the named pipe ") +
                             trevalk::NamedPipeClientServer::PIPE_NAME +
                             ": the reader driver cannot ask this program for the session key";
    std::fprintf(stderr, "tvPCSCKW7RTray: %s\n", text.c_str());
    std::fflush(stderr);
    try
    {
        Poco::AutoPtr<Poco::EventLogChannel> eventLog(new Poco::EventLogChannel("tvPCSCKW7RTray"));
        eventLog->log(Poco::Message("tvPCSCKW7RTray", text, Poco::Message::PRIO_ERROR));
    }
    catch (...)
    {
        // The line on the standard error stream stands.
    }
}

void startPipeServer()
{
    // The server object is made only once, while a new callback is made on every call. If no
    // instance is offered, that is reported and startup goes on.
    if (!gPipeServer)
        gPipeServer = new trevalk::NamedPipeClientServer(trevalk::NamedPipeClientServer::PIPE_NAME);
    Poco::SharedPtr<trevalk::NamedPipeClientServer::ServerMessageCallback> callback(
        new NamedPipeClientServerCallBack);
    gPipeServer->startListening(callback, 1);
    if (gPipeServer->offeredInstances() == 0)
        reportPipeNotOffered();
}

/// Stops the pipe server while every object that a session-key dialog uses
/// still exists: an open dialog is answered first, then the server goes.
void stopPipeServer()
{
    // Releases this reference; the server is destroyed with the last one. A second call does
    // nothing.
    gPipeServer = nullptr;
}
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand)
{
    char path[261];
    std::memset(path, 0, sizeof(path));
    // One character less than the zeroed buffer is passed, so the path stays terminated even if it
    // is cut.
    GetModuleFileNameA(nullptr, path, sizeof(path) - 1);

    // Every language other than German falls back to English, so the thread always matches one of
    // the two string tables.
    if (PRIMARYLANGID(GetThreadUILanguage()) == LANG_GERMAN)
        SetThreadUILanguage(LANG_GERMAN);
    else
        SetThreadUILanguage(LANG_ENGLISH);

    // error starts set, so the icon shows the system error until it is cleared.
    TrayState::error = true;
    TrayState::running = true;

    TrayState::instance = instance;
    loadText(IDS_APP_TITLE, TrayState::title);
    // The window name must be complete before RegisterTrayWindowClass and InitTrayInstance use it
    // as the class name and the mutex name. With the desktop and the user in it, each user on each
    // desktop gets an instance of their own.
    loadText(IDC_TVKW7RTRAY, TrayState::windowName);
    appendDesktopName();
    appendUserName();

    loadText(IDS_MENU_EXIT, TrayState::menuExit);
    loadText(IDS_MENU_INFO, TrayState::menuInfo);
    loadText(IDS_TIP_SYSTEM_ERROR, TrayState::tipSystemError);
    loadText(IDS_TIP_NO_CARD, TrayState::tipNoCard);
    loadText(IDS_TIP_CARD_INSERTED, TrayState::tipCardInserted);
    loadText(IDS_TIP_CARD_IN_USE, TrayState::tipCardInUse);

    readVersion(path, TrayState::ownVersion);
    readVersion("tvPCSCKW7R.dll", TrayState::driverVersion);

    RegisterTrayWindowClass(instance);

    // Started before the single-instance check: a second instance offers its
    // pipe instance for about half a second before it ends.
    startPipeServer();
    Sleep(500);

    // Created before InitTrayInstance starts the reader status thread and adds the icon.
    TrayState::createTrayLock();

    // This fails for a second instance, or when the window or the thread cannot be created.
    if (InitTrayInstance(instance, showCommand) != 1)
    {
        stopPipeServer();
        return -1;
    }

    const HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDA_TVKW7RTRAY));
    MSG message;
    // GetMessageA returns 0 for WM_QUIT, which WM_DESTROY posts with code 0; that code becomes the
    // exit code.
    while (GetMessageA(&message, nullptr, 0, 0))
    {
        if (!TranslateAcceleratorA(message.hwnd, accelerators, &message))
        {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    stopPipeServer();
    return static_cast<int>(message.wParam);
}

ATOM RegisterTrayWindowClass(HINSTANCE instance)
{
    WNDCLASSEXA windowClass;
    std::memset(&windowClass, 0, sizeof(windowClass));
    windowClass.cbSize = sizeof(WNDCLASSEXA);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = TrayWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_TVKW7RTRAY));
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = TrayState::windowName;
    windowClass.hIconSm = LoadIconA(instance, MAKEINTRESOURCEA(IDI_TVKW7RTRAY));
    return RegisterClassExA(&windowClass);
}

BOOL InitTrayInstance(HINSTANCE instance, int)
{
    TrayState::instance = instance;

    // Only the mutex's existence matters: ownership is given up at once, the
    // handle stays open until the process ends.
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, TrayState::windowName);
    // Read at once, because CreateMutexA reports ERROR_ALREADY_EXISTS together with a valid
    // handle, and the handle is kept in that case too.
    const DWORD mutexError = GetLastError();
    if (mutex != nullptr)
    {
        ReleaseMutex(mutex);
        gInstanceMutex = mutex;
    }
    if (mutexError == ERROR_ALREADY_EXISTS)
        return 0;

    // The window is not shown here.
    const HWND window =
        CreateWindowExA(0, TrayState::windowName, TrayState::title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                        CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 0;

    // The reader status thread gets the window handle as its parameter. The thread's handle is
    // closed at once, and the thread runs on.
    const HANDLE thread = CreateThread(nullptr, 0, ReaderStatusThread, window, 0, nullptr);
    if (thread == nullptr)
        return 0;
    CloseHandle(thread);

    ShowTrayIconState(NIM_ADD, window, READER_STATE_NO_CARD);
    return 1;
}

void BuildTrayMenu(HMENU menu)
{
    // Appending by position -1 puts Exit first and Info second.
    InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, IDM_EXIT, TrayState::menuExit);
    InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION, IDM_ABOUT, TrayState::menuInfo);
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam))
        {
        case IDM_ABOUT:
            DialogBoxParamA(TrayState::instance, MAKEINTRESOURCEA(IDD_ABOUTBOX), window, InfoDialogProc, 0);
            return 0;
        case IDM_EXIT:
        {
            // Exit clears running and pauses half a second. It then removes the icon under the
            // tray lock, so no other holder changes the record at the same time. Finally it
            // destroys the window, whose WM_DESTROY ends the message loop.
            TrayState::running = false;
            Sleep(500);
            {
                Poco::Mutex::ScopedLock lock(TrayState::trayLock());
                Shell_NotifyIconA(NIM_DELETE, &TrayState::trayIconData);
            }
            DestroyWindow(window);
            return 0;
        }
        default:
            return DefWindowProcA(window, message, wParam, lParam);
        }
    case WM_TRAYICON:
        // The low word of lParam carries the mouse message on the icon.
        switch (LOWORD(lParam))
        {
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        {
            POINT cursor;
            GetCursorPos(&cursor);
            const HMENU menu = CreatePopupMenu();
            BuildTrayMenu(menu);
            // The window is brought to the front first, so the popup menu closes when the user
            // clicks elsewhere. The chosen item arrives as WM_COMMAND.
            SetForegroundWindow(window);
            TrackPopupMenu(menu, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, window, nullptr);
            // Each click builds a menu of its own, so each is released.
            DestroyMenu(menu);
            return 1;
        }
        default:
            return 0;
        }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

INT_PTR CALLBACK InfoDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message)
    {
    case WM_INITDIALOG:
        if (GetDlgItem(dialog, IDC_TRAY_VERSION) != nullptr)
            SetDlgItemTextA(dialog, IDC_TRAY_VERSION, TrayState::ownVersion);
        if (GetDlgItem(dialog, IDC_DRIVER_VERSION) != nullptr)
            SetDlgItemTextA(dialog, IDC_DRIVER_VERSION, TrayState::driverVersion);
        return TRUE;
    case WM_COMMAND:
        // IDCANCEL also comes from Escape and from the caption's close button, so each of these
        // ends the dialog.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
        {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

int ReadProductVersion(LPCSTR path, LPSTR buffer, std::size_t size)
{
    // Returns 1 with the product version in buffer. Returns 0 when there is no version
    // information, no memory, no value or no room.
    const DWORD infoSize = GetFileVersionInfoSizeA(path, nullptr);
    if (infoSize == 0)
        return 0;
    std::vector<char> info;
    try
    {
        info.resize(infoSize);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    if (!GetFileVersionInfoA(path, 0, infoSize, info.data()))
        return 0;
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value, &length) ||
        value == nullptr || size == 0)
        return 0;
    // A version of size characters or more is cut to size - 1.
    const std::size_t copied =
        std::min<std::size_t>(strnlen(static_cast<const char*>(value), length), size - 1);
    std::memcpy(buffer, value, copied);
    buffer[copied] = '\0';
    return 1;
}
