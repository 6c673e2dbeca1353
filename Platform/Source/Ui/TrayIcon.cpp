// The notification-area icons.
#include "UiModel.h"

#include "shellapi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace trevalk::platform::ui;

// Adds, changes or removes the icon keyed by owner window and uID under the model lock. The NIF_*
// flags choose which fields are copied.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data)
{
    // Records older than the one with the 128-character tip are not taken.
    const std::size_t minimum = offsetof(NOTIFYICONDATAA, dwState);
    if (data == nullptr || data->cbSize < minimum)
        return FALSE;
    Model& model = Model::instance();
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // Only live windows of the model may own icons; an unknown or destroyed hWnd gives FALSE.
        if (!model.find(data->hWnd))
            return FALSE;
        auto& icons = model.trayIcons;
        auto found = std::find_if(icons.begin(), icons.end(),
                                  [data](const TrayIcon& icon)
                                  { return icon.window == data->hWnd && icon.id == data->uID; });
        switch (message)
        {
        case NIM_ADD:
            if (found != icons.end())
                return FALSE;
            // A new icon starts empty, and the flag block below fills in what the caller set.
            icons.push_back(TrayIcon{data->hWnd, data->uID, 0, nullptr, ""});
            found = icons.end() - 1;
            break;
        case NIM_MODIFY:
            if (found == icons.end())
                return FALSE;
            break;
        case NIM_DELETE:
            if (found == icons.end())
                return FALSE;
            icons.erase(found);
            // found is reset to end so the flag block is skipped for a deleted icon.
            found = icons.end();
            break;
        default:
            return FALSE;
        }
        if (found != icons.end())
        {
            if (data->uFlags & NIF_MESSAGE)
                found->callbackMessage = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON)
                found->icon = data->hIcon;
            if (data->uFlags & NIF_TIP)
                found->tip.assign(data->szTip, strnlen(data->szTip, sizeof data->szTip - 1));
        }
    }
    // Called after the guard's scope ends, so the view's listener never runs under the model lock.
    model.changed();
    return TRUE;
}
