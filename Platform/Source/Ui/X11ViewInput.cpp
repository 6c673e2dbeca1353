// The X11 view: the user's keys, clicks and menu choices, handed to the model as the probe's are.
#include "X11ViewWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ui
{
namespace x11
{

// Maps an X window back to its dialog. dialogs_ links model handles to shown windows, and the
// DialogView with that handle is looked up in the current snapshot_. Returns null when the window
// is no dialog's, or when its dialog is no longer in the snapshot. When shown is given, it
// receives the matching dialogs_ entry.
const DialogView* View::dialogOf(Window window, Shown** shown)
{
    for (auto& entry : dialogs_)
        if (entry.second.window == window)
            for (const auto& dialog : snapshot_.dialogs)
                if (dialog.handle == entry.first)
                {
                    if (shown)
                        *shown = &entry.second;
                    return &dialog;
                }
    return nullptr;
}

// The same lookup for tray windows, keyed by the pair of the icon's owner window and id, against
// snapshot_.icons.
const TrayView* View::trayOf(Window window)
{
    for (auto& entry : trayWindows_)
        if (entry.second == window)
            for (const auto& icon : snapshot_.icons)
                if (icon.window == entry.first.first && icon.id == entry.first.second)
                    return &icon;
    return nullptr;
}

void View::dialogKey(const DialogView& dialog, XKeyEvent& key)
{
    char text[32];
    KeySym symbol = 0;
    const int length = XLookupString(&key, text, sizeof text, &symbol, nullptr);
    // Keys go to the focused control, or to the dialog itself when its thread has no focus.
    HWND target = dialog.focus != nullptr ? dialog.focus : dialog.handle;
    // Return, keypad Enter, Escape, Backspace, Tab and Shift-Tab become probe key presses.
    // Anything else is typed as text.
    switch (symbol)
    {
    case XK_Return:
    case XK_KP_Enter:
        probe::pressKey(target, probe::Key::Return);
        return;
    case XK_Escape:
        probe::pressKey(target, probe::Key::Escape);
        return;
    case XK_BackSpace:
        probe::pressKey(target, probe::Key::Backspace);
        return;
    case XK_Tab:
    case XK_ISO_Left_Tab:
        probe::pressKey(target, probe::Key::Tab);
        return;
    default:
        break;
    }
    // XLookupString gives Latin-1; the model's text is UTF-8.
    std::string typed;
    // Control characters and DEL are dropped, and bytes from 0x80 up become two UTF-8 bytes.
    // Example: é is 0xE9, giving 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
    for (int i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        if (c < 0x80)
            typed += static_cast<char>(c);
        else
        {
            typed += static_cast<char>(0xC0 | (c >> 6));
            typed += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (!typed.empty())
        probe::typeText(target, typed);
}

// Tests the point against button rectangles in control order, with left and top inclusive and
// right and bottom exclusive, and clicks only the first hit. Group boxes are skipped, so a button
// inside one still gets the click. A point on no button does nothing.
void View::dialogClick(const DialogView& dialog, int x, int y)
{
    for (const auto& control : dialog.controls)
    {
        if (control.kind != WindowKind::Button || (control.style & BS_TYPEMASK) == BS_GROUPBOX)
            continue;
        if (x >= control.rect.left && x < control.rect.right && y >= control.rect.top &&
            y < control.rect.bottom)
        {
            probe::click(control.handle);
            return;
        }
    }
}

// While the menu window exists, every pointer event comes here, even one on another window; for
// those, inside is false.
void View::menuEvent(XEvent& event)
{
    int x = 0, y = 0;
    if (event.type == MotionNotify)
        x = event.xmotion.x, y = event.xmotion.y;
    else
        x = event.xbutton.x, y = event.xbutton.y;
    const bool inside =
        event.xany.window == menuWindow_ && x >= 0 && x < kMenuWidth && y >= 0 && y < menuHeight();
    // Rows start 2 pixels below the top, as drawMenu lays them out. Example: y = 2 +
    // 2*kMenuItemHeight gives item 2.
    const int item = inside ? (y - 2) / kMenuItemHeight : -1;
    // Motion only moves the highlight, and the menu is redrawn only when the hot item changes.
    if (event.type == MotionNotify)
    {
        if (item != hotItem_)
        {
            hotItem_ = item;
            drawMenu();
        }
        return;
    }
    // A press outside the menu dismisses it. A press inside does nothing; the choice is made on
    // release, and only for an index within the snapshot's items.
    if (event.type == ButtonPress && !inside)
    {
        probe::dismissMenu();
        return;
    }
    if (event.type == ButtonRelease && inside && item >= 0 &&
        item < static_cast<int>(snapshot_.menu.items.size()))
        probe::chooseMenuItem(snapshot_.menu.items[static_cast<std::size_t>(item)].id);
}

// Routes each X event. Pointer events go to the menu while it is open. Otherwise the window is
// resolved to a dialog or tray icon from snapshot_, and the event is drawn, passed to the probe,
// or ignored.
void View::handle(XEvent& event)
{
    if (menuWindow_ != 0 &&
        (event.type == ButtonPress || event.type == ButtonRelease || event.type == MotionNotify))
    {
        menuEvent(event);
        return;
    }
    Shown* shown = nullptr;
    const DialogView* dialog = dialogOf(event.xany.window, &shown);
    const TrayView* icon = trayOf(event.xany.window);
    switch (event.type)
    {
    case Expose:
        // Only the last Expose of a series redraws, and the whole window is repainted.
        if (event.xexpose.count != 0)
            return;
        if (dialog)
            drawDialog(*dialog, event.xany.window);
        else if (icon)
            drawTray(*icon, event.xany.window);
        else if (event.xany.window == menuWindow_)
            drawMenu();
        else if (event.xany.window == tipWindow_)
            drawTip();
        return;
    case MapNotify:
        // The dialog takes the keyboard focus once it can be seen.
        if (dialog && shown && !shown->focusGiven)
        {
            XSetInputFocus(display_, event.xany.window, RevertToParent, CurrentTime);
            shown->focusGiven = true;
        }
        return;
    case KeyPress:
        if (dialog)
            dialogKey(*dialog, event.xkey);
        return;
    case ButtonPress:
    case ButtonRelease:
        // A dialog reacts only to a left-button release. A tray icon gets press and release of
        // buttons 1 and 3 as mouse messages with root coordinates; other buttons send nothing.
        if (dialog && event.type == ButtonRelease && event.xbutton.button == Button1)
            dialogClick(*dialog, event.xbutton.x, event.xbutton.y);
        if (icon)
        {
            const bool press = event.type == ButtonPress;
            UINT message = 0;
            if (event.xbutton.button == Button1)
                message = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            else if (event.xbutton.button == Button3)
                message = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            if (message != 0)
            {
                // The tooltip is hidden before the model sees the click.
                hideTip();
                probe::trayMouse(icon->window, icon->id, message,
                                 POINT{event.xbutton.x_root, event.xbutton.y_root});
            }
        }
        return;
    case EnterNotify:
        // Entering a tray window shows that icon's tip, and leaving it hides the tip.
        if (icon)
            showTip(std::make_pair(icon->window, icon->id));
        return;
    case LeaveNotify:
        if (icon)
            hideTip();
        return;
    case ClientMessage:
        // The window manager's close request becomes a probe close of the dialog; the X window
        // itself is not touched here.
        if (dialog && event.xclient.message_type == protocols_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_)
            probe::close(dialog->handle);
        return;
    default:
        return;
    }
}

} // namespace x11
} // namespace ui
} // namespace platform
} // namespace trevalk
