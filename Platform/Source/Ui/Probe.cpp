// The probe's reads of the model and its input, which the X11 view's input
// takes the same way.
#include "UiModel.h"

#include "uiprobe.h"

#include <chrono>
#include <thread>

namespace trevalk
{
namespace platform
{
namespace probe
{

using namespace ui;

namespace
{
// Gives 0 for a handle not in gdiObjects, null included; callers hold the model lock.
WORD resourceOf(HANDLE object)
{
    Model& model = Model::instance();
    auto it = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(object));
    return it == model.gdiObjects.end() ? 0 : it->second.resourceId;
}

WindowInfo describe(const std::shared_ptr<WindowObject>& object)
{
    Model& model = Model::instance();
    WindowInfo info;
    info.handle = object->handle;
    info.parent = object->parent;
    info.className = object->className;
    info.id = object->id;
    info.text = object->text;
    info.style = object->style;
    info.visible = object->visible;
    // Focus is kept per thread: a window counts as focused when it is the focus recorded for its
    // own thread.
    auto focus = model.focus.find(object->thread);
    info.focused = focus != model.focus.end() && focus->second == object->handle;
    info.rect = screenRect(object);
    // The resource id of the window's image object, or 0 when it has none.
    info.imageId = resourceOf(object->image);
    info.background = object->background;
    return info;
}

// Polls every 10 ms until the condition gives a true value or the deadline passes, then returns
// the last result, an empty one on timeout; the condition runs at least once, even with a timeout
// of 0.
template <class Condition> auto waitUntil(Condition condition, DWORD timeoutMs) -> decltype(condition())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        auto result = condition();
        if (result || std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessageA(window, message, wParam, lParam) != FALSE;
}
} // namespace

std::vector<WindowInfo> windows()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    std::vector<WindowInfo> result;
    // Top-level windows come in creation order, each followed by its direct children; child
    // windows never get an entry of their own, so grandchildren do not appear.
    for (HWND handle : model.creationOrder)
    {
        auto object = model.find(handle);
        if (!object || (object->style & WS_CHILD))
            continue;
        result.push_back(describe(object));
        for (auto& child : model.children(handle))
            result.push_back(describe(child));
    }
    return result;
}

std::optional<WindowInfo> window(HWND handle)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    auto object = model.find(handle);
    if (!object)
        return std::nullopt;
    return describe(object);
}

std::optional<WindowInfo> waitForWindow(const std::string& text, DWORD timeoutMs)
{
    return waitUntil(
        [&text]() -> std::optional<WindowInfo>
        {
            for (const auto& info : windows())
                if (!(info.style & WS_CHILD) && info.visible && info.text == text)
                    return info;
            return std::nullopt;
        },
        timeoutMs);
}

std::optional<WindowInfo> control(HWND dialog, int id)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // The first direct child of dialog with the id, or nothing.
    for (auto& child : model.children(dialog))
        if (child->id == id)
            return describe(child);
    return std::nullopt;
}

std::vector<TrayIconInfo> trayIcons()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    std::vector<TrayIconInfo> result;
    for (const auto& icon : model.trayIcons)
        result.push_back(
            TrayIconInfo{icon.window, icon.id, icon.callbackMessage, resourceOf(icon.icon), icon.tip});
    return result;
}

std::optional<MenuInfo> openMenu()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // A menu already marked done but not yet cleared by TrackPopupMenu counts as closed.
    if (!model.openMenu || model.openMenu->done)
        return std::nullopt;
    MenuInfo info;
    info.owner = model.openMenu->owner;
    info.position = model.openMenu->position;
    auto menu = model.menus.find(reinterpret_cast<std::uintptr_t>(model.openMenu->menu));
    // When the menu handle no longer exists the info has no items.
    if (menu != model.menus.end())
        for (const auto& item : menu->second.items)
            info.items.push_back(MenuItemInfo{static_cast<UINT>(item.id), item.flags, item.text});
    return info;
}

std::optional<MenuInfo> waitForMenu(DWORD timeoutMs)
{
    return waitUntil([] { return openMenu(); }, timeoutMs);
}

ObjectCounts objectCounts()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    ObjectCounts counts;
    for (const auto& entry : model.gdiObjects)
    {
        const GdiObject& object = entry.second;
        if (object.kind == GdiKind::Brush)
            ++counts.brushes;
        if (object.kind == GdiKind::Bitmap)
            ++counts.bitmaps;
        // Icons marked shared are not counted.
        if (object.kind == GdiKind::Icon && !object.shared)
            ++counts.icons;
    }
    // Every entry of model.menus counts, submenus included.
    counts.menus = static_cast<int>(model.menus.size());
    return counts;
}

bool typeText(HWND window, const std::string& text)
{
    if (!IsWindow(window))
        return false;
    // Each byte is posted as WM_CHAR with a repeat count of 1; the first failed post stops the
    // loop, leaving earlier characters queued.
    for (unsigned char c : text)
        if (!post(window, WM_CHAR, c, 1))
            return false;
    return true;
}

bool pressKey(HWND window, Key key)
{
    switch (key)
    {
    case Key::Return:
        return post(window, WM_KEYDOWN, VK_RETURN, 1);
    case Key::Escape:
        return post(window, WM_KEYDOWN, VK_ESCAPE, 1);
    case Key::Tab:
        return post(window, WM_KEYDOWN, VK_TAB, 1);
    case Key::Backspace:
        // Backspace posts both the key-down and the character, since both reach a window when the
        // key is pressed.
        return post(window, WM_KEYDOWN, VK_BACK, 1) && post(window, WM_CHAR, VK_BACK, 1);
    }
    return false;
}

bool pressAltChar(HWND window, char character)
{
    // Bit 29 of lParam is the context code that marks Alt as held; the low word is a repeat count
    // of 1.
    return post(window, WM_SYSCHAR, static_cast<unsigned char>(character), (1L << 29) | 1);
}

bool click(HWND button)
{
    auto object = Model::instance().find(button);
    // Only button windows are clicked; BM_CLICK is posted, so it takes effect when the button's
    // thread reads its messages.
    if (!object || object->kind != WindowKind::Button)
        return false;
    return post(button, BM_CLICK, 0, 0);
}

bool close(HWND window)
{
    // Posted like a user's close; a dialog whose procedure does not take WM_CLOSE turns it into
    // IDCANCEL.
    return post(window, WM_CLOSE, 0, 0);
}

bool trayMouse(HWND window, UINT id, UINT mouseMessage, POINT at)
{
    Model& model = Model::instance();
    UINT callback = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        bool found = false;
        // When several icons match, the callback message of the last one is used.
        for (const auto& icon : model.trayIcons)
            if (icon.window == window && icon.id == id)
            {
                callback = icon.callbackMessage;
                found = true;
            }
        if (!found)
            return false;
        // The click point is stored as the model's cursor before the callback is posted.
        model.cursor = at;
    }
    // The callback message carries the icon id in wParam and the mouse message in lParam.
    return post(window, callback, id, static_cast<LPARAM>(mouseMessage));
}

namespace
{
// Closes the open menu with the item (0: dismissed) and wakes its thread;
// false without a menu, or for an item that cannot be chosen.
bool closeMenu(UINT id)
{
    Model& model = Model::instance();
    DWORD thread;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        auto open = model.openMenu;
        if (!open || open->done)
            return false;
        if (id != 0)
        {
            auto menu = model.menus.find(reinterpret_cast<std::uintptr_t>(open->menu));
            if (menu == model.menus.end())
                return false;
            // Separators, submenu entries, grayed and disabled items cannot be chosen; an id found
            // on no item fails as well.
            bool choosable = false;
            for (const auto& item : menu->second.items)
                if (item.id == id && !(item.flags & (MF_SEPARATOR | MF_POPUP | MF_GRAYED | MF_DISABLED)))
                    choosable = true;
            if (!choosable)
                return false;
        }
        open->chosen = id;
        open->done = true;
        thread = open->thread;
    }
    // The thread is woken after the lock is released, with done already set, so TrackPopupMenu's
    // loop ends.
    wakeThread(thread);
    return true;
}
} // namespace

bool chooseMenuItem(UINT id)
{
    // 0 is rejected because it means dismissed; dismissMenu passes it.
    return id != 0 && closeMenu(id);
}

bool dismissMenu()
{
    return closeMenu(0);
}

} // namespace probe
} // namespace platform
} // namespace trevalk
