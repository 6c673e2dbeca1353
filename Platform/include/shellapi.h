// The notification-area (tray) icon.
#pragma once

#include "windef_ui.h"

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETFOCUS 0x00000003u
#define NIM_SETVERSION 0x00000004u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u
#define NIF_GUID 0x00000020u
#define NIF_SHOWTIP 0x00000080u

typedef struct _NOTIFYICONDATAA
{
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union
    {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;

static_assert(sizeof(NOTIFYICONDATAA) == 528, "NOTIFYICONDATAA has the size of the 64-bit Windows record");

/// Adds, changes or removes the icon that (hWnd, uID) names. NIM_ADD takes
/// the fields that uFlags names (NIF_MESSAGE, NIF_ICON, NIF_TIP) and fails
/// when the icon exists; NIM_MODIFY changes the named fields of an existing
/// icon; NIM_DELETE removes it. A mouse event on the icon posts
/// uCallbackMessage to hWnd with wParam uID and lParam the mouse message
/// (WM_LBUTTONDOWN, WM_RBUTTONDOWN, ...). FALSE for an unknown icon (modify,
/// delete), an existing one (add), a window that is not one, a cbSize smaller
/// than the record up to szTip, or another message. szTip is read up to its
/// terminator, at most 127 characters. Any thread may call it.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
