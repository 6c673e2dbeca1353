// Helpers of the tray program's tests: the program's resources and texts as
// WinMain sets them up, and bounded waits on the user-interface model.
#pragma once

#include "TrayResources.h"
#include "TrayState.h"
#include "resource.h"

#include "WaitFor.h"
#include "uiprobe.h"
#include "windows.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace traytest
{

namespace probe = trevalk::platform::probe;

using trevalk::test::waitFor;

/// The time-out of the tray tests' bounded waits.
constexpr std::chrono::milliseconds kWait(10000);

/// Registers the resources and loads the texts of the language (LANG_ENGLISH
/// or LANG_GERMAN) on the calling thread, as WinMain does.
inline void loadTrayTexts(LANGID language)
{
    addTrayResources();
    SetThreadUILanguage(language);
    TrayState::instance = GetModuleHandleA(nullptr);
    const struct
    {
        UINT id;
        char* buffer;
    } texts[] = {
        {IDS_APP_TITLE, TrayState::title},
        {IDS_MENU_EXIT, TrayState::menuExit},
        {IDS_MENU_INFO, TrayState::menuInfo},
        {IDS_TIP_SYSTEM_ERROR, TrayState::tipSystemError},
        {IDS_TIP_NO_CARD, TrayState::tipNoCard},
        {IDS_TIP_CARD_INSERTED, TrayState::tipCardInserted},
        {IDS_TIP_CARD_IN_USE, TrayState::tipCardInUse},
    };
    for (const auto& text : texts)
        LoadStringA(TrayState::instance, text.id, text.buffer, TrayState::kTextSize);
}

/// The tray program's icon, if it is there.
inline std::optional<probe::TrayIconInfo> trayIcon()
{
    for (const probe::TrayIconInfo& icon : probe::trayIcons())
        if (icon.id == TRAY_ICON_ID)
            return icon;
    return std::nullopt;
}

/// Waits until the tray icon shows the tooltip and the icon resource.
inline bool waitForTrayIcon(const std::string& tip, WORD iconId)
{
    return waitFor(
        [&]
        {
            const auto icon = trayIcon();
            return icon && icon->tip == tip && icon->iconId == iconId;
        },
        kWait);
}

inline std::string describeTrayIcon()
{
    const auto icon = trayIcon();
    return icon ? "\"" + icon->tip + "\" icon " + std::to_string(icon->iconId) : std::string("no icon");
}

} // namespace traytest
