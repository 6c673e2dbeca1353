/*
 * Defines the shared tray state declared in the header, and the tray lock, which is published once
 * through an atomic pointer.
 */
#include "TrayState.h"

namespace TrayState
{

HINSTANCE instance = nullptr;
char title[kTextSize];
char windowName[kTextSize];
char menuExit[kTextSize];
char menuInfo[kTextSize];
char tipSystemError[kTextSize];
char tipNoCard[kTextSize];
char tipCardInserted[kTextSize];
char tipCardInUse[kTextSize];
char ownVersion[kVersionSize];
char driverVersion[kVersionSize];

std::atomic<bool> running(false);
std::atomic<bool> error(false);

NOTIFYICONDATAA trayIconData;

namespace
{
std::atomic<Poco::Mutex*> gTrayLock(nullptr);
}

void createTrayLock()
{
    // The first exchange to store its mutex wins. A call that finds one already stored deletes its
    // own, so racing calls still end with a single lock.
    Poco::Mutex* expected = nullptr;
    Poco::Mutex* lock = new Poco::Mutex;
    if (!gTrayLock.compare_exchange_strong(expected, lock))
        delete lock;
}

Poco::Mutex& trayLock()
{
    return *gTrayLock.load();
}

} // namespace TrayState
