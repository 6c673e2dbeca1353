// The probe: what tests read from the user-interface model and how they drive
// it as a person would (type into an edit control, press keys and buttons,
// click the tray icon, choose from a menu). Every call may be made from any
// thread; input is queued to the thread that owns the window, as the view's
// input is. The same calls are served to other processes over a socket in
// $TREVALK_UI_DIR (protocol in Platform/README.md; client:
// Tools/uiprobe/trevalk-uiprobe).
#pragma once

#include "windows.h"

#include <optional>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace probe
{

struct WindowInfo
{
    HWND handle = nullptr;
    HWND parent = nullptr; ///< parent of a control, owner of a top-level window
    std::string className; ///< "BUTTON", "EDIT", "STATIC", "#32770" for dialogs, or the registered name
    int id = 0;            ///< control id (0 for top-level windows)
    std::string text;
    DWORD style = 0;
    bool visible = false;
    bool focused = false;    ///< the focus window of its thread
    RECT rect{};             ///< on the screen, in pixels
    WORD imageId = 0;        ///< icon or bitmap resource that a static control shows (0: none)
    COLORREF background = 0; ///< as last painted (from WM_CTLCOLORDLG / WM_CTLCOLORSTATIC)
};

struct TrayIconInfo
{
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    WORD iconId = 0; ///< the icon resource shown (0: none)
    std::string tip;
};

struct MenuItemInfo
{
    UINT id = 0;
    UINT flags = 0; ///< MF_SEPARATOR, MF_GRAYED, ...
    std::string text;
};

struct MenuInfo
{
    HWND owner = nullptr;
    POINT position{};
    std::vector<MenuItemInfo> items;
};

/// Objects that are alive now: brushes, bitmaps, menus and icons that were
/// not shared.
struct ObjectCounts
{
    int brushes = 0;
    int bitmaps = 0;
    int menus = 0;
    int icons = 0;
};

enum class Key
{
    Return,
    Escape,
    Backspace,
    Tab
};

/// Every window that exists, top-level windows in creation order, each
/// followed by its controls.
std::vector<WindowInfo> windows();
std::optional<WindowInfo> window(HWND handle);
/// The first visible top-level window with the text (exact), waiting up to
/// timeoutMs for it to appear.
std::optional<WindowInfo> waitForWindow(const std::string& text, DWORD timeoutMs);
/// The control with the id in the dialog.
std::optional<WindowInfo> control(HWND dialog, int id);

std::vector<TrayIconInfo> trayIcons();
/// The popup menu that TrackPopupMenu shows now, if any.
std::optional<MenuInfo> openMenu();
/// Waits up to timeoutMs for a popup menu to be shown.
std::optional<MenuInfo> waitForMenu(DWORD timeoutMs);
ObjectCounts objectCounts();

/// Types UTF-8 text into a control (one WM_CHAR per character, to the
/// window's thread); false for a window that is not one.
bool typeText(HWND window, const std::string& text);
/// Presses a key in the window (WM_KEYDOWN; Backspace also edits).
bool pressKey(HWND window, Key key);
/// Presses an accelerator character with Alt held (WM_SYSCHAR).
bool pressAltChar(HWND window, char character);
/// Clicks a push button: WM_COMMAND (id, BN_CLICKED) to its dialog.
bool click(HWND button);
/// The caption's close button: WM_CLOSE to the window.
bool close(HWND window);
/// A mouse event (WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MOUSEMOVE, ...) on the
/// tray icon at the screen point; false for an icon that does not exist.
bool trayMouse(HWND window, UINT id, UINT mouseMessage, POINT at);
/// Chooses an item of the open menu; false without a menu, for an id that it
/// does not have, or a grayed, disabled or separator item.
bool chooseMenuItem(UINT id);
/// Dismisses the open menu (a click elsewhere); false without a menu.
bool dismissMenu();

} // namespace probe
} // namespace platform
} // namespace trevalk
