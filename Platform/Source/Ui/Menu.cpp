// Popup menus and TrackPopupMenu.
#include "UiModel.h"

namespace trevalk
{
namespace platform
{
namespace ui
{
namespace
{
Menu* findMenu(HMENU menu)
{
    Model& model = Model::instance();
    auto it = model.menus.find(reinterpret_cast<std::uintptr_t>(menu));
    // The returned pointer points into model.menus and stays valid only while that entry exists;
    // callers hold the model lock.
    return it == model.menus.end() ? nullptr : &it->second;
}
} // namespace
} // namespace ui
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform::ui;

HMENU CreatePopupMenu()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    const std::uintptr_t value = model.newHandle();
    // Each menu gets a new handle from the model and starts with no items.
    model.menus[value] = Menu{};
    return reinterpret_cast<HMENU>(value);
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR newItem, LPCSTR text)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    Menu* target = findMenu(menu);
    if (target == nullptr)
    {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    MenuItem item;
    // MF_BYPOSITION only says how position is read, so it is not kept in the item's flags.
    item.flags = flags & ~MF_BYPOSITION;
    item.id = newItem;
    // Separators keep no text, and a null text leaves it empty.
    if (!(flags & MF_SEPARATOR) && text != nullptr)
        item.text = text;
    auto& items = target->items;
    std::size_t index = items.size();
    if (flags & MF_BYPOSITION)
    {
        // Example: with 3 items, position 1 inserts before the second item, while position 7 or
        // any position past the end appends.
        if (position < items.size())
            index = position;
    }
    else
    {
        index = items.size();
        // By command, the last item with that id gets the new item before it; popup items are
        // skipped because their id holds a submenu handle. No match fails with
        // ERROR_INVALID_PARAMETER.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!(items[i].flags & MF_POPUP) && items[i].id == position)
                index = i;
        if (index == items.size())
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), item);
    return TRUE;
}

BOOL DestroyMenu(HMENU menu)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    Menu* target = findMenu(menu);
    if (target == nullptr)
    {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // The items are copied first because target points into the entry erased next; submenus are
    // then destroyed recursively, relocking the recursive lock.
    const std::vector<MenuItem> items = target->items;
    model.menus.erase(reinterpret_cast<std::uintptr_t>(menu));
    for (const MenuItem& item : items)
        if (item.flags & MF_POPUP)
            DestroyMenu(reinterpret_cast<HMENU>(item.id));
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND window, const RECT*)
{
    Model& model = Model::instance();
    auto open = std::make_shared<OpenMenu>();
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        if (findMenu(menu) == nullptr || !model.find(window))
        {
            // The error tells which handle was unknown, the menu being checked first.
            SetLastError(findMenu(menu) == nullptr ? ERROR_INVALID_MENU_HANDLE : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only one menu can be open in the model at a time; a second one fails.
        if (model.openMenu)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        open->menu = menu;
        open->owner = window;
        open->position = POINT{x, y};
        open->flags = flags;
        // The thread is recorded so closing the menu from elsewhere can wake it.
        open->thread = GetCurrentThreadId();
        model.openMenu = open;
    }
    model.changed();
    // The menu is modal: the thread's messages are handled until it closes.
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            // done is set by the probe's closeMenu or by the quit case below.
            if (open->done)
                break;
        }
        MSG msg;
        // On WM_QUIT the menu closes with nothing chosen, and the quit message is posted again for
        // the loop outside.
        if (!GetMessageA(&msg, nullptr, 0, 0))
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            open->done = true;
            open->chosen = 0;
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    UINT chosen;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // openMenu is cleared only while it still refers to this menu.
        if (model.openMenu == open)
            model.openMenu.reset();
        chosen = open->chosen;
    }
    model.changed();
    // With TPM_RETURNCMD the chosen id (0 when dismissed) is returned and nothing is posted;
    // otherwise a chosen item is posted to window as WM_COMMAND and TRUE is returned.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(chosen);
    if (chosen != 0)
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return TRUE;
}
