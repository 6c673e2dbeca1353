// The tray program's process-wide state: set up by WinMain and kept until the
// process ends. The window thread writes the texts before any other thread of
// the program starts; afterwards they are only read.
#pragma once

#include "shellapi.h"
#include "windows.h"

#include <Poco/Mutex.h>

#include <atomic>

namespace TrayState
{

/// Buffer sizes in characters, with the terminator.
constexpr int kTextSize = 100;
constexpr int kVersionSize = 32;

/// The program's module, kept by InitTrayInstance.
extern HINSTANCE instance;
extern char title[kTextSize];
/// "TVKW7RTRAY", the desktop name and the user name: the window class name and
/// the name of the single-instance mutex.
extern char windowName[kTextSize];
extern char menuExit[kTextSize];
extern char menuInfo[kTextSize];
extern char tipSystemError[kTextSize];
extern char tipNoCard[kTextSize];
extern char tipCardInserted[kTextSize];
extern char tipCardInUse[kTextSize];
extern char ownVersion[kVersionSize];
extern char driverVersion[kVersionSize];

/// Cleared by the Exit command; the reader status thread ends when it sees it.
extern std::atomic<bool> running;
/// While set, the icon shows the system error whatever the reader state is.
extern std::atomic<bool> error;

/// The one record for adding, changing and removing the tray icon; used only
/// under the tray lock.
extern NOTIFYICONDATAA trayIconData;

/// Creates the tray lock (once; later calls keep the first). It is never
/// destroyed, since the status thread may take it while the program ends.
void createTrayLock();
/// The tray lock (recursive); createTrayLock must have run.
Poco::Mutex& trayLock();

} // namespace TrayState
