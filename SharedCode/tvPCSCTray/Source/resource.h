// Resource ids of the tray program: strings, icons, bitmap, accelerators,
// dialogs, menu commands and controls.
#pragma once

// Strings (one table in German, one in English).
#define IDS_APP_TITLE 103
#define IDC_TVKW7RTRAY 109
#define IDS_NO_INFORMATION 120
#define IDS_TIP_NO_CARD 121
#define IDS_TIP_CARD_INSERTED 122
#define IDS_TIP_CARD_IN_USE 123
#define IDS_TIP_SYSTEM_ERROR 124
#define IDS_CARD_INSERTED 130
#define IDS_CARD_IN_USE 131
#define IDS_MENU_EXIT 141
#define IDS_MENU_INFO 142

// Icons: the card picture, and the card with a red, green or blue mark.
#define IDI_TVKW7RTRAY 132
#define IDI_TRAY_RED 133
#define IDI_TRAY_GREEN 134
#define IDI_TRAY_BLUE 135

// The picture of the token in the session-key dialog.
#define IDB_TOKEN 156

// Accelerator table (same id as the window-name string).
#define IDA_TVKW7RTRAY 109

// Dialogs and their controls.
#define IDD_ABOUTBOX 103
#define IDC_DRIVER_VERSION 146
#define IDC_TRAY_VERSION 147
#define IDD_SESSION_KEY 201
#define IDC_TOKEN_PICTURE 145
#define IDC_SESSION_KEY_GROUP 1001
#define IDC_SESSION_KEY_EDIT 2001

// Menu commands.
#define IDM_ABOUT 104
#define IDM_EXIT 105

// The tray icon.
#define TRAY_ICON_ID 3192
#define WM_TRAYICON (WM_USER + 1)
