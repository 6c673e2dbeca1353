// The reader status thread: watches the driver's reader through PC/SC and
// shows its state as the tray icon and tooltip.
#pragma once

#include "shellapi.h"
#include "windows.h"

/// Reader states as the status thread passes them to UpdateTrayIconData.
constexpr int READER_STATE_NO_CARD = 100;
constexpr int READER_STATE_CARD_INSERTED = 200;
constexpr int READER_STATE_CARD_IN_USE = 300;

/// The reader that the smart-card service lists for the driver.
constexpr const char* TRAY_READER_NAME = "trevalk Quenlor 0001 0";

/// Fills the tray icon record for the state (100, 200 or 300; the system error
/// while the error flag is set): tooltip, icon loaded from instance, size,
/// window, id, flags and callback message. The caller holds the tray lock and
/// hands the record to Shell_NotifyIconA afterwards.
void UpdateTrayIconData(HINSTANCE instance, HWND window, NOTIFYICONDATAA* data, int state);

/// Under the tray lock: UpdateTrayIconData of the state and Shell_NotifyIconA
/// with message (NIM_ADD or NIM_MODIFY). Returns the result of the call.
BOOL ShowTrayIconState(DWORD message, HWND window, int state);

/// The state that a reader's event state shows after a change: in use before
/// card inserted before no card. (The first evaluation at start puts card
/// inserted first.)
int ReaderStateOf(DWORD eventState);

/// Thread procedure; parameter: the hidden window. Ends with 0 once the running
/// flag is found cleared between two waits, with (DWORD)-1 when PC/SC fails at
/// start (the icon then stays in the error display).
DWORD WINAPI ReaderStatusThread(LPVOID window);
