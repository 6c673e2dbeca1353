#include "ReaderStatus.h"

#include "TrayState.h"
#include "resource.h"

#include "winscard.h"

#include <cstring>
#include <string>

void UpdateTrayIconData(HINSTANCE instance, HWND window, NOTIFYICONDATAA* data, int state)
{
    const char* tip = TrayState::tipNoCard;
    WORD icon = IDI_TRAY_RED;
    if (TrayState::error)
    {
        tip = TrayState::tipSystemError;
    }
    else if (state == READER_STATE_CARD_INSERTED)
    {
        tip = TrayState::tipCardInserted;
        icon = IDI_TRAY_GREEN;
    }
    else if (state == READER_STATE_CARD_IN_USE)
    {
        tip = TrayState::tipCardInUse;
        icon = IDI_TRAY_BLUE;
    }
    std::strncpy(data->szTip, tip, sizeof(data->szTip) - 1);
    data->szTip[sizeof(data->szTip) - 1] = '\0';
    data->hIcon = LoadIconA(instance, MAKEINTRESOURCEA(icon));
    // The size of the whole record of current Windows versions.
    data->cbSize = 528;
    data->hWnd = window;
    data->uID = TRAY_ICON_ID;
    data->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data->uCallbackMessage = WM_TRAYICON;
}

BOOL ShowTrayIconState(DWORD message, HWND window, int state)
{
    Poco::Mutex::ScopedLock lock(TrayState::trayLock());
    UpdateTrayIconData(TrayState::instance, window, &TrayState::trayIconData, state);
    return Shell_NotifyIconA(message, &TrayState::trayIconData);
}

int ReaderStateOf(DWORD eventState)
{
    if (eventState & SCARD_STATE_INUSE)
        return READER_STATE_CARD_IN_USE;
    if (eventState & SCARD_STATE_PRESENT)
        return READER_STATE_CARD_INSERTED;
    return READER_STATE_NO_CARD;
}

DWORD WINAPI ReaderStatusThread(LPVOID parameter)
{
    const HWND window = static_cast<HWND>(parameter);
    const std::string readerName = TRAY_READER_NAME;
    Sleep(100);
    TrayState::error = true;

    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        context == 0)
    {
        ShowTrayIconState(NIM_MODIFY, window, READER_STATE_NO_CARD);
        return static_cast<DWORD>(-1);
    }

    SCARD_READERSTATEA reader;
    std::memset(&reader, 0, sizeof(reader));
    reader.szReader = readerName.c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChangeA(context, INFINITE, &reader, 1) != SCARD_S_SUCCESS)
    {
        SCardReleaseContext(context);
        ShowTrayIconState(NIM_MODIFY, window, READER_STATE_NO_CARD);
        return static_cast<DWORD>(-1);
    }
    TrayState::error = false;

    // The icon follows presence as well as use: a card inserted or removed
    // while no application uses it changes the display too. Watching the
    // in-use bit alone left a removed card shown as inserted.
    const DWORD watched = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
    // The first evaluation puts presence first: a card that is present and
    // in use is shown as inserted until the next change.
    int state = READER_STATE_NO_CARD;
    if (reader.dwEventState & SCARD_STATE_PRESENT)
        state = READER_STATE_CARD_INSERTED;
    else if (reader.dwEventState & SCARD_STATE_INUSE)
        state = READER_STATE_CARD_IN_USE;
    for (;;)
    {
        ShowTrayIconState(NIM_MODIFY, window, state);
        for (;;)
        {
            if (!TrayState::running)
            {
                SCardReleaseContext(context);
                return 0;
            }
            Sleep(100);
            const DWORD last = reader.dwEventState;
            reader.dwCurrentState = last;
            if (SCardGetStatusChangeA(context, INFINITE, &reader, 1) != SCARD_S_SUCCESS)
            {
                // A failed call leaves no event state to go by: try again from the last one.
                reader.dwEventState = last;
                continue;
            }
            if ((reader.dwEventState & watched) == (last & watched))
                continue;
            state = ReaderStateOf(reader.dwEventState);
            break;
        }
    }
}
