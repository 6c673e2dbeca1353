// The X11 view: the X windows made, moved and removed to follow the model.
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

Window View::makeWindow(int x, int y, int w, int h, bool overrideRedirect, long events)
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = overrideRedirect ? True : False;
    attributes.event_mask = events;
    attributes.background_pixel = pixel(RGB(240, 240, 240));
    // X rejects a zero width or height, so an empty rectangle still gets a 1×1 window.
    return XCreateWindow(display_, root_, x, y, static_cast<unsigned>(std::max(w, 1)),
                         static_cast<unsigned>(std::max(h, 1)), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
}

void View::syncDialogs()
{
    // Each matched entry is moved out of dialogs_ into kept, so after the loop dialogs_ holds only
    // windows whose dialogs are gone.
    std::map<HWND, Shown> kept;
    for (const auto& dialog : snapshot_.dialogs)
    {
        auto found = dialogs_.find(dialog.handle);
        Shown shown;
        const int w = dialog.rect.right - dialog.rect.left, h = dialog.rect.bottom - dialog.rect.top;
        if (found == dialogs_.end())
        {
            shown.window = makeWindow(dialog.rect.left, dialog.rect.top, w, h, false,
                                      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                          StructureNotifyMask | FocusChangeMask);
            XSetWMProtocols(display_, shown.window, &deleteWindow_, 1);
            XWMHints hints{};
            hints.flags = InputHint;
            hints.input = True;
            XSetWMHints(display_, shown.window, &hints);
            XSizeHints size{};
            // Equal minimum and maximum sizes ask the window manager to keep the dialog at the
            // model's size.
            size.flags = PPosition | PSize | PMinSize | PMaxSize;
            size.x = dialog.rect.left;
            size.y = dialog.rect.top;
            size.width = size.min_width = size.max_width = w;
            size.height = size.min_height = size.max_height = h;
            XSetWMNormalHints(display_, shown.window, &size);
            XMapRaised(display_, shown.window);
        }
        else
        {
            shown = found->second;
            // The window is moved only when the rectangle changed, so a plain redraw sends no move
            // request.
            if (std::memcmp(&shown.rect, &dialog.rect, sizeof(RECT)) != 0)
                XMoveResizeWindow(display_, shown.window, dialog.rect.left, dialog.rect.top,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
            dialogs_.erase(found);
        }
        // A new Shown has an empty caption, so a new dialog gets its name here unless its caption
        // is also empty.
        if (shown.caption != dialog.caption)
        {
            XStoreName(display_, shown.window, dialog.caption.c_str());
            // WM_NAME from XStoreName is not UTF-8, so the caption is also stored as UTF-8 in
            // _NET_WM_NAME.
            Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
            XChangeProperty(display_, shown.window, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(dialog.caption.data()),
                            static_cast<int>(dialog.caption.size()));
        }
        shown.rect = dialog.rect;
        shown.caption = dialog.caption;
        kept[dialog.handle] = shown;
        // Every dialog is redrawn on every sync, whether or not it changed.
        drawDialog(dialog, shown.window);
    }
    for (auto& gone : dialogs_)
        XDestroyWindow(display_, gone.second.window);
    dialogs_ = kept;
}

void View::dock(Window window)
{
    Window tray = XGetSelectionOwner(display_, traySelection_);
    if (tray == None)
        return;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = tray;
    message.xclient.message_type = trayOpcode_;
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = 0; // SYSTEM_TRAY_REQUEST_DOCK
    message.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display_, tray, False, NoEventMask, &message);
}

void View::syncTray()
{
    std::map<std::pair<HWND, UINT>, Window> kept;
    int index = 0;
    // The tray owner is checked once per pass, so every new icon in one pass is handled the same
    // way.
    const bool haveTray = XGetSelectionOwner(display_, traySelection_) != None;
    for (const auto& icon : snapshot_.icons)
    {
        const auto key = std::make_pair(icon.window, icon.id);
        auto found = trayWindows_.find(key);
        Window window;
        if (found == trayWindows_.end())
        {
            const int size = haveTray ? kTrayIconSize : 32;
            // Without a system tray: a small window at the bottom right
            // of the screen, kept above the others.
            const int x = DisplayWidth(display_, screen_) - (index + 1) * (size + 4);
            const int y = DisplayHeight(display_, screen_) - size - 4;
            // Override-redirect is used only without a tray, so the window manager leaves the
            // floating icons alone. With a tray, the tray embeds the window.
            window = makeWindow(x, y, size, size, !haveTray,
                                ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                                    LeaveWindowMask);
            if (haveTray)
            {
                const long info[2] = {0, 1}; // XEmbed version 0, mapped
                XChangeProperty(display_, window, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(info), 2);
                dock(window);
            }
            else
                XMapRaised(display_, window);
        }
        else
        {
            window = found->second;
            trayWindows_.erase(found);
            // Floating icons are raised again on each sync so they stay above windows opened
            // since.
            if (!haveTray)
                XRaiseWindow(display_, window);
        }
        kept[key] = window;
        drawTray(icon, window);
        ++index;
    }
    for (auto& gone : trayWindows_)
        XDestroyWindow(display_, gone.second);
    trayWindows_ = kept;
    // Rebuilding the tip follows changes to its icon's text, and removes the tip if the icon is
    // gone.
    if (tipWindow_ != 0)
        showTip(tipFor_);
}

void View::syncMenu()
{
    if (!snapshot_.menu.open)
    {
        if (menuWindow_ != 0)
        {
            // The grab is released before the window that holds it is destroyed.
            XUngrabPointer(display_, CurrentTime);
            XDestroyWindow(display_, menuWindow_);
            menuWindow_ = 0;
        }
        return;
    }
    // The position is worked out only when the menu opens; later syncs only redraw it.
    if (menuWindow_ == 0)
    {
        int x = snapshot_.menu.position.x;
        int y = snapshot_.menu.position.y;
        // With three items menuHeight is 70. A menu at (500, 400) with bottom and right alignment
        // opens at (360, 330) before clamping.
        if (snapshot_.menu.flags & TPM_BOTTOMALIGN)
            y -= menuHeight();
        else if (snapshot_.menu.flags & TPM_VCENTERALIGN)
            y -= menuHeight() / 2;
        if (snapshot_.menu.flags & TPM_RIGHTALIGN)
            x -= kMenuWidth;
        else if (snapshot_.menu.flags & TPM_CENTERALIGN)
            x -= kMenuWidth / 2;
        // The clamp keeps the whole menu on screen, pulling it left or up from the edges.
        x = std::max(0, std::min(x, DisplayWidth(display_, screen_) - kMenuWidth));
        y = std::max(0, std::min(y, DisplayHeight(display_, screen_) - menuHeight()));
        menuWindow_ = makeWindow(x, y, kMenuWidth, menuHeight(), true,
                                 ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
        XMapRaised(display_, menuWindow_);
        hotItem_ = -1;
        // The pointer grab lets a click anywhere else close the menu.
        XGrabPointer(display_, menuWindow_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    }
    drawMenu();
}

void View::sync()
{
    // The snapshot must be taken first, because each step below reads snapshot_.
    snapshot_ = takeSnapshot();
    syncDialogs();
    syncTray();
    syncMenu();
}

void View::showTip(const std::pair<HWND, UINT>& key)
{
    auto window = trayWindows_.find(key);
    const TrayView* icon = nullptr;
    for (const auto& candidate : snapshot_.icons)
        if (candidate.window == key.first && candidate.id == key.second)
            icon = &candidate;
    // The old tip is hidden before the early return, so a tip for a vanished icon or an empty text
    // disappears.
    hideTip();
    if (window == trayWindows_.end() || icon == nullptr || icon->tip.empty())
        return;
    int x, y;
    Window child;
    // This gives the icon window's top-left corner in screen coordinates.
    XTranslateCoordinates(display_, window->second, root_, 0, 0, &x, &y, &child);
    const int w = textWidth(icon->tip) + 10, h = lineHeight() + 6;
    x = std::max(0, std::min(x, DisplayWidth(display_, screen_) - w));
    // The tip goes 4 pixels above the icon, or below it if it would leave the top. With no font, h
    // is 19, so an icon at y 2 puts the tip at y 30.
    y = y - h - 4 < 0 ? y + kTrayIconSize + 4 : y - h - 4;
    tipWindow_ = makeWindow(x, y, w, h, true, ExposureMask);
    tipFor_ = key;
    tipText_ = icon->tip;
    XMapRaised(display_, tipWindow_);
    drawTip();
}

void View::hideTip()
{
    // tipWindow_ is reset either way, so repeated calls are harmless.
    if (tipWindow_ != 0)
        XDestroyWindow(display_, tipWindow_);
    tipWindow_ = 0;
}

} // namespace x11
} // namespace ui
} // namespace platform
} // namespace trevalk
