#include "X11View.h"

#include "UiModel.h"
#include "UiView.h"
#include "uiprobe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
const int kTrayIconSize = 24;
const int kMenuItemHeight = 22;
const int kMenuWidth = 140;

// What one redraw shows, copied from the model under its lock.
struct ControlView
{
    HWND handle;
    WindowKind kind;
    DWORD style;
    std::string text;
    RECT rect; // relative to the dialog
    WORD imageId;
    bool imageIsIcon;
    bool focused;
    COLORREF background;
    COLORREF textColor;
    bool transparentText;
};

struct DialogView
{
    HWND handle;
    DWORD thread;
    std::string caption;
    RECT rect;
    COLORREF background;
    HWND focus;
    std::vector<ControlView> controls;
};

struct TrayView
{
    HWND window;
    UINT id;
    WORD iconId;
    std::string tip;
};

struct MenuView
{
    bool open = false;
    POINT position{};
    UINT flags = 0;
    std::vector<probe::MenuItemInfo> items;
};

struct Snapshot
{
    std::vector<DialogView> dialogs;
    std::vector<TrayView> icons;
    MenuView menu;
};

Snapshot takeSnapshot()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    Snapshot snapshot;
    for (HWND handle : model.creationOrder)
    {
        auto object = model.find(handle);
        if (!object || object->kind != WindowKind::Dialog || !object->visible || (object->style & WS_CHILD))
            continue;
        DialogView dialog{handle, object->thread, object->text, object->rect, object->background, nullptr,
                          {}};
        auto focus = model.focus.find(object->thread);
        dialog.focus = focus != model.focus.end() ? focus->second : nullptr;
        for (auto& child : model.children(handle))
        {
            if (!child->visible)
                continue;
            WORD imageId = 0;
            bool isIcon = false;
            auto image = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(child->image));
            if (image != model.gdiObjects.end())
            {
                imageId = image->second.resourceId;
                isIcon = image->second.kind == GdiKind::Icon;
            }
            dialog.controls.push_back(ControlView{
                child->handle, child->kind, child->style, child->text, child->rect, imageId, isIcon,
                child->handle == dialog.focus, child->background, child->textColor, child->transparentText});
        }
        snapshot.dialogs.push_back(dialog);
    }
    for (const auto& icon : model.trayIcons)
    {
        auto image = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(icon.icon));
        snapshot.icons.push_back(
            TrayView{icon.window, icon.id,
                     image != model.gdiObjects.end() ? image->second.resourceId : WORD{0}, icon.tip});
    }
    if (auto open = probe::openMenu())
    {
        snapshot.menu.open = true;
        snapshot.menu.position = open->position;
        snapshot.menu.items = open->items;
        snapshot.menu.flags = model.openMenu ? model.openMenu->flags : 0;
    }
    return snapshot;
}

std::vector<unsigned> codePoints(const std::string& text)
{
    std::vector<unsigned> result;
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned cp = c;
        std::size_t length = 1;
        if (c >= 0xF0)
            cp = c & 0x07, length = 4;
        else if (c >= 0xE0)
            cp = c & 0x0F, length = 3;
        else if (c >= 0xC0)
            cp = c & 0x1F, length = 2;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        result.push_back(cp);
        i += length;
    }
    return result;
}

class View
{
public:
    explicit View(Display* display) : display_(display)
    {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        visual_ = DefaultVisual(display_, screen_);
        depth_ = DefaultDepth(display_, screen_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        font_ = XLoadQueryFont(display_, "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1");
        wideFont_ = font_ != nullptr;
        if (font_ == nullptr)
            font_ = XLoadQueryFont(display_, "fixed");
        if (font_ != nullptr)
            XSetFont(display_, gc_, font_->fid);
        deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        trayOpcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        xembedInfo_ = XInternAtom(display_, "_XEMBED_INFO", False);
        char selection[32];
        std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", screen_);
        traySelection_ = XInternAtom(display_, selection, False);
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_[0] = wake_[1] = -1;
        Model& model = Model::instance();
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        model.screen = RECT{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
    }

    void wake()
    {
        const char byte = 1;
        if (wake_[1] >= 0)
            (void)!write(wake_[1], &byte, 1);
    }

    void run()
    {
        sync();
        for (;;)
        {
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (XPending(display_) == 0)
                poll(fds, 2, 500);
            bool changed = false;
            if (fds[1].revents & POLLIN)
            {
                char drain[64];
                while (read(wake_[0], drain, sizeof drain) > 0)
                {
                }
                changed = true;
            }
            while (XPending(display_) > 0)
            {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (changed)
                sync();
            XFlush(display_);
        }
    }

private:
    struct Shown
    {
        Window window = 0;
        RECT rect{};
        std::string caption;
        bool focusGiven = false;
    };

    unsigned long pixel(COLORREF color) const
    {
        const unsigned long r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
        if (visual_->red_mask == 0xFF0000)
            return (r << 16) | (g << 8) | b;
        return (b << 16) | (g << 8) | r;
    }

    unsigned long pixelOfArgb(std::uint32_t argb, COLORREF background) const
    {
        const unsigned a = argb >> 24;
        auto mix = [a](unsigned front, unsigned back) { return (front * a + back * (255 - a)) / 255; };
        const COLORREF mixed =
            RGB(mix((argb >> 16) & 0xFF, GetRValue(background)),
                mix((argb >> 8) & 0xFF, GetGValue(background)), mix(argb & 0xFF, GetBValue(background)));
        return pixel(mixed);
    }

    int textWidth(const std::string& text) const
    {
        if (font_ == nullptr)
            return static_cast<int>(text.size()) * 6;
        return static_cast<int>(codePoints(text).size()) * std::max<int>(1, font_->max_bounds.width);
    }

    void drawText(Drawable target, int x, int y, const std::string& text, COLORREF color)
    {
        XSetForeground(display_, gc_, pixel(color));
        const auto points = codePoints(text);
        if (wideFont_)
        {
            std::vector<XChar2b> chars;
            for (unsigned cp : points)
            {
                if (cp > 0xFFFF)
                    cp = '?';
                chars.push_back(
                    XChar2b{static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp & 0xFF)});
            }
            XDrawString16(display_, target, gc_, x, y, chars.data(), static_cast<int>(chars.size()));
            return;
        }
        std::string latin;
        for (unsigned cp : points)
            latin += cp == 0x2013 ? '-' : (cp > 0xFF ? '?' : static_cast<char>(cp));
        XDrawString(display_, target, gc_, x, y, latin.data(), static_cast<int>(latin.size()));
    }

    int ascent() const { return font_ ? font_->ascent : 10; }
    int lineHeight() const { return font_ ? font_->ascent + font_->descent : 13; }

    void fill(Drawable target, int x, int y, int w, int h, COLORREF color)
    {
        XSetForeground(display_, gc_, pixel(color));
        XFillRectangle(display_, target, gc_, x, y, static_cast<unsigned>(std::max(w, 1)),
                       static_cast<unsigned>(std::max(h, 1)));
    }

    void frame(Drawable target, int x, int y, int w, int h, COLORREF color)
    {
        XSetForeground(display_, gc_, pixel(color));
        XDrawRectangle(display_, target, gc_, x, y, static_cast<unsigned>(std::max(w - 1, 0)),
                       static_cast<unsigned>(std::max(h - 1, 0)));
    }

    // Draws an image of the resources into the box: natural size, centred,
    // cut at the box (a bitmap), or the icon size that fits best, scaled.
    void drawImage(Drawable target, const resources::Image& image, int x, int y, int w, int h, int drawW,
                   int drawH, COLORREF background)
    {
        if (image.width <= 0 || image.height <= 0 || drawW <= 0 || drawH <= 0)
            return;
        char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(drawW) * drawH * 4));
        if (data == nullptr)
            return;
        XImage* picture = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, data,
                                       static_cast<unsigned>(drawW), static_cast<unsigned>(drawH), 32, 0);
        if (picture == nullptr)
        {
            std::free(data);
            return;
        }
        for (int row = 0; row < drawH; ++row)
            for (int column = 0; column < drawW; ++column)
            {
                const int sx = column * image.width / drawW;
                const int sy = row * image.height / drawH;
                XPutPixel(
                    picture, column, row,
                    pixelOfArgb(image.pixels[static_cast<std::size_t>(sy) * image.width + sx], background));
            }
        const int left = x + (w - drawW) / 2;
        const int top = y + (h - drawH) / 2;
        XPutImage(display_, target, gc_, picture, 0, 0, left, top, static_cast<unsigned>(drawW),
                  static_cast<unsigned>(drawH));
        XDestroyImage(picture);
    }

    void drawIcon(Drawable target, WORD iconId, int x, int y, int w, int h, COLORREF background)
    {
        const auto* sizes = findIcon(iconId);
        if (sizes == nullptr || sizes->empty())
            return;
        const int want = std::min(w, h);
        const resources::Image* best = &sizes->front();
        for (const auto& size : *sizes)
            if (std::abs(size.width - want) < std::abs(best->width - want))
                best = &size;
        drawImage(target, *best, x, y, w, h, want, want, background);
    }

    void drawControl(Window target, const ControlView& control, COLORREF dialogBackground)
    {
        const int x = control.rect.left, y = control.rect.top;
        const int w = control.rect.right - control.rect.left, h = control.rect.bottom - control.rect.top;
        const COLORREF black = RGB(0, 0, 0), grey = RGB(160, 160, 160);
        switch (control.kind)
        {
        case WindowKind::Button:
        {
            if ((control.style & BS_TYPEMASK) == BS_GROUPBOX)
            {
                const int top = y + lineHeight() / 2;
                frame(target, x, top, w, h - lineHeight() / 2, grey);
                fill(target, x + 6, y, textWidth(control.text) + 4, lineHeight(), control.background);
                drawText(target, x + 8, y + ascent(), control.text, control.textColor);
                return;
            }
            fill(target, x, y, w, h, RGB(225, 225, 225));
            const bool isDefault = (control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
            frame(target, x, y, w, h, isDefault ? RGB(0, 120, 215) : grey);
            if (isDefault)
                frame(target, x + 1, y + 1, w - 2, h - 2, RGB(0, 120, 215));
            drawText(target, x + (w - textWidth(control.text)) / 2, y + (h - lineHeight()) / 2 + ascent(),
                     control.text, black);
            return;
        }
        case WindowKind::Edit:
        {
            fill(target, x, y, w, h, RGB(255, 255, 255));
            frame(target, x, y, w, h, control.focused ? RGB(0, 120, 215) : grey);
            std::string shown = control.text;
            if (control.style & ES_PASSWORD)
                shown.assign(codePoints(control.text).size(), '*');
            // Automatic horizontal scrolling: the end of the text stays in view.
            while (!shown.empty() && textWidth(shown) > w - 8)
                shown.erase(0, 1);
            int left = x + 4;
            if (control.style & ES_CENTER)
                left = x + (w - textWidth(shown)) / 2;
            const int baseline = y + (h - lineHeight()) / 2 + ascent();
            drawText(target, left, baseline, shown, black);
            if (control.focused)
            {
                const int caret = left + textWidth(shown);
                XSetForeground(display_, gc_, pixel(black));
                XDrawLine(display_, target, gc_, caret, baseline - ascent(), caret, baseline + 2);
            }
            return;
        }
        case WindowKind::Static:
        {
            const COLORREF background = control.background;
            if (!control.transparentText)
                fill(target, x, y, w, h, background);
            const DWORD type = control.style & SS_TYPEMASK;
            if (type == SS_BITMAP || type == SS_ICON)
            {
                if (control.imageId == 0)
                    return;
                if (control.imageIsIcon)
                {
                    drawIcon(target, control.imageId, x, y, w, h, background);
                    return;
                }
                const auto* bitmap = findBitmap(control.imageId);
                if (bitmap != nullptr)
                    drawImage(target, *bitmap, x, y, w, h, std::min(bitmap->width, w),
                              std::min(bitmap->height, h), background);
                return;
            }
            int left = x;
            if (type == SS_CENTER)
                left = x + (w - textWidth(control.text)) / 2;
            else if (type == SS_RIGHT)
                left = x + w - textWidth(control.text);
            drawText(target, left, y + ascent(), control.text, control.textColor);
            (void)dialogBackground;
            return;
        }
        default:
            return;
        }
    }

    void drawDialog(const DialogView& dialog, Window target)
    {
        const int w = dialog.rect.right - dialog.rect.left, h = dialog.rect.bottom - dialog.rect.top;
        fill(target, 0, 0, w, h, dialog.background);
        for (const auto& control : dialog.controls)
            drawControl(target, control, dialog.background);
    }

    void drawTray(const TrayView& icon, Window target)
    {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, target, &attributes);
        fill(target, 0, 0, attributes.width, attributes.height, RGB(64, 64, 64));
        drawIcon(target, icon.iconId, 0, 0, attributes.width, attributes.height, RGB(64, 64, 64));
    }

    int menuHeight() const { return static_cast<int>(snapshot_.menu.items.size()) * kMenuItemHeight + 4; }

    void drawMenu()
    {
        if (menuWindow_ == 0)
            return;
        fill(menuWindow_, 0, 0, kMenuWidth, menuHeight(), RGB(242, 242, 242));
        frame(menuWindow_, 0, 0, kMenuWidth, menuHeight(), RGB(128, 128, 128));
        int y = 2;
        for (std::size_t i = 0; i < snapshot_.menu.items.size(); ++i, y += kMenuItemHeight)
        {
            const auto& item = snapshot_.menu.items[i];
            if (item.flags & MF_SEPARATOR)
            {
                fill(menuWindow_, 4, y + kMenuItemHeight / 2, kMenuWidth - 8, 1, RGB(190, 190, 190));
                continue;
            }
            const bool disabled = (item.flags & (MF_GRAYED | MF_DISABLED)) != 0;
            if (static_cast<int>(i) == hotItem_ && !disabled)
                fill(menuWindow_, 2, y, kMenuWidth - 4, kMenuItemHeight, RGB(0, 120, 215));
            drawText(menuWindow_, 12, y + (kMenuItemHeight - lineHeight()) / 2 + ascent(), item.text,
                     disabled ? RGB(150, 150, 150)
                              : (static_cast<int>(i) == hotItem_ ? RGB(255, 255, 255) : RGB(0, 0, 0)));
        }
    }

    Window makeWindow(int x, int y, int w, int h, bool overrideRedirect, long events)
    {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = overrideRedirect ? True : False;
        attributes.event_mask = events;
        attributes.background_pixel = pixel(RGB(240, 240, 240));
        return XCreateWindow(display_, root_, x, y, static_cast<unsigned>(std::max(w, 1)),
                             static_cast<unsigned>(std::max(h, 1)), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    }

    void syncDialogs()
    {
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
                if (std::memcmp(&shown.rect, &dialog.rect, sizeof(RECT)) != 0)
                    XMoveResizeWindow(display_, shown.window, dialog.rect.left, dialog.rect.top,
                                      static_cast<unsigned>(w), static_cast<unsigned>(h));
                dialogs_.erase(found);
            }
            if (shown.caption != dialog.caption)
            {
                XStoreName(display_, shown.window, dialog.caption.c_str());
                Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
                XChangeProperty(display_, shown.window, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(dialog.caption.data()),
                                static_cast<int>(dialog.caption.size()));
            }
            shown.rect = dialog.rect;
            shown.caption = dialog.caption;
            kept[dialog.handle] = shown;
            drawDialog(dialog, shown.window);
        }
        for (auto& gone : dialogs_)
            XDestroyWindow(display_, gone.second.window);
        dialogs_ = kept;
    }

    void dock(Window window)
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

    void syncTray()
    {
        std::map<std::pair<HWND, UINT>, Window> kept;
        int index = 0;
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
        if (tipWindow_ != 0)
            showTip(tipFor_);
    }

    void syncMenu()
    {
        if (!snapshot_.menu.open)
        {
            if (menuWindow_ != 0)
            {
                XUngrabPointer(display_, CurrentTime);
                XDestroyWindow(display_, menuWindow_);
                menuWindow_ = 0;
            }
            return;
        }
        if (menuWindow_ == 0)
        {
            int x = snapshot_.menu.position.x;
            int y = snapshot_.menu.position.y;
            if (snapshot_.menu.flags & TPM_BOTTOMALIGN)
                y -= menuHeight();
            else if (snapshot_.menu.flags & TPM_VCENTERALIGN)
                y -= menuHeight() / 2;
            if (snapshot_.menu.flags & TPM_RIGHTALIGN)
                x -= kMenuWidth;
            else if (snapshot_.menu.flags & TPM_CENTERALIGN)
                x -= kMenuWidth / 2;
            x = std::max(0, std::min(x, DisplayWidth(display_, screen_) - kMenuWidth));
            y = std::max(0, std::min(y, DisplayHeight(display_, screen_) - menuHeight()));
            menuWindow_ = makeWindow(x, y, kMenuWidth, menuHeight(), true,
                                     ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
            XMapRaised(display_, menuWindow_);
            hotItem_ = -1;
            // The pointer grab lets a click anywhere else close the menu.
            XGrabPointer(display_, menuWindow_, False,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime);
        }
        drawMenu();
    }

    void sync()
    {
        snapshot_ = takeSnapshot();
        syncDialogs();
        syncTray();
        syncMenu();
    }

    const DialogView* dialogOf(Window window, Shown** shown = nullptr)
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

    const TrayView* trayOf(Window window)
    {
        for (auto& entry : trayWindows_)
            if (entry.second == window)
                for (const auto& icon : snapshot_.icons)
                    if (icon.window == entry.first.first && icon.id == entry.first.second)
                        return &icon;
        return nullptr;
    }

    void showTip(const std::pair<HWND, UINT>& key)
    {
        auto window = trayWindows_.find(key);
        const TrayView* icon = nullptr;
        for (const auto& candidate : snapshot_.icons)
            if (candidate.window == key.first && candidate.id == key.second)
                icon = &candidate;
        hideTip();
        if (window == trayWindows_.end() || icon == nullptr || icon->tip.empty())
            return;
        int x, y;
        Window child;
        XTranslateCoordinates(display_, window->second, root_, 0, 0, &x, &y, &child);
        const int w = textWidth(icon->tip) + 10, h = lineHeight() + 6;
        x = std::max(0, std::min(x, DisplayWidth(display_, screen_) - w));
        y = y - h - 4 < 0 ? y + kTrayIconSize + 4 : y - h - 4;
        tipWindow_ = makeWindow(x, y, w, h, true, ExposureMask);
        tipFor_ = key;
        tipText_ = icon->tip;
        XMapRaised(display_, tipWindow_);
        drawTip();
    }

    void drawTip()
    {
        if (tipWindow_ == 0)
            return;
        const int w = textWidth(tipText_) + 10, h = lineHeight() + 6;
        fill(tipWindow_, 0, 0, w, h, RGB(255, 255, 225));
        frame(tipWindow_, 0, 0, w, h, RGB(0, 0, 0));
        drawText(tipWindow_, 5, 3 + ascent(), tipText_, RGB(0, 0, 0));
    }

    void hideTip()
    {
        if (tipWindow_ != 0)
            XDestroyWindow(display_, tipWindow_);
        tipWindow_ = 0;
    }

    void dialogKey(const DialogView& dialog, XKeyEvent& key)
    {
        char text[32];
        KeySym symbol = 0;
        const int length = XLookupString(&key, text, sizeof text, &symbol, nullptr);
        HWND target = dialog.focus != nullptr ? dialog.focus : dialog.handle;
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

    void dialogClick(const DialogView& dialog, int x, int y)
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

    void menuEvent(XEvent& event)
    {
        int x = 0, y = 0;
        if (event.type == MotionNotify)
            x = event.xmotion.x, y = event.xmotion.y;
        else
            x = event.xbutton.x, y = event.xbutton.y;
        const bool inside =
            event.xany.window == menuWindow_ && x >= 0 && x < kMenuWidth && y >= 0 && y < menuHeight();
        const int item = inside ? (y - 2) / kMenuItemHeight : -1;
        if (event.type == MotionNotify)
        {
            if (item != hotItem_)
            {
                hotItem_ = item;
                drawMenu();
            }
            return;
        }
        if (event.type == ButtonPress && !inside)
        {
            probe::dismissMenu();
            return;
        }
        if (event.type == ButtonRelease && inside && item >= 0 &&
            item < static_cast<int>(snapshot_.menu.items.size()))
            probe::chooseMenuItem(snapshot_.menu.items[static_cast<std::size_t>(item)].id);
    }

    void handle(XEvent& event)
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
                    hideTip();
                    probe::trayMouse(icon->window, icon->id, message,
                                     POINT{event.xbutton.x_root, event.xbutton.y_root});
                }
            }
            return;
        case EnterNotify:
            if (icon)
                showTip(std::make_pair(icon->window, icon->id));
            return;
        case LeaveNotify:
            if (icon)
                hideTip();
            return;
        case ClientMessage:
            if (dialog && event.xclient.message_type == protocols_ &&
                static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_)
                probe::close(dialog->handle);
            return;
        default:
            return;
        }
    }

    Display* display_;
    int screen_;
    Window root_;
    Visual* visual_;
    int depth_;
    GC gc_;
    XFontStruct* font_ = nullptr;
    bool wideFont_ = false;
    Atom deleteWindow_, protocols_, trayOpcode_, xembedInfo_, traySelection_;
    int wake_[2] = {-1, -1};
    Snapshot snapshot_;
    std::map<HWND, Shown> dialogs_;
    std::map<std::pair<HWND, UINT>, Window> trayWindows_;
    Window menuWindow_ = 0;
    int hotItem_ = -1;
    Window tipWindow_ = 0;
    std::pair<HWND, UINT> tipFor_{};
    std::string tipText_;
};
} // namespace

// The display went away (the X server ended): the view thread ends and the
// program goes on with the model alone, instead of Xlib ending the process.
void displayLost(Display*, void*)
{
    Model::instance().setChangeListener(nullptr);
    std::fputs("trevalk ui: the X display went away; windows and the tray icon exist in the model only\n",
               stderr);
    pthread_exit(nullptr);
}

int ignoreIoError(Display*)
{
    return 0;
}

bool startX11View()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XSetIOErrorHandler(ignoreIoError);
    XSetIOErrorExitHandler(display, displayLost, nullptr);
    // Never destroyed: the view runs until the process ends.
    View* view = new View(display);
    Model::instance().setChangeListener([view] { view->wake(); });
    std::thread([view] { view->run(); }).detach();
    return true;
}

namespace
{
// Programs that link this view get it when $DISPLAY is set.
[[maybe_unused]] const bool gRegistered = (setDisplayViewStarter(&startX11View), true);
} // namespace

} // namespace ui
} // namespace platform
} // namespace trevalk
