/*
 * Builds the X11 view and runs its event loop. takeSnapshot copies what the view shows, under one
 * hold of the model's recursive lock: visible top-level dialogs with their visible controls, the
 * tray icons, and the open menu reported by the probe. startX11View opens the display, creates one
 * View, sets the model's change listener to write to the View's wake pipe, and runs View::run on a
 * detached thread. That thread calls sync after each wake and otherwise handles X events. If the
 * display is lost, only that thread ends.
 */
#include "X11View.h"

#include "X11ViewWindow.h"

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
namespace x11
{

// The whole copy is made under one hold of the lock, so dialogs, icons and menu all come from the
// same model state.
Snapshot takeSnapshot()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    Snapshot snapshot;
    // Going through creationOrder keeps dialogs in the order they were created. Handles with no
    // object are skipped.
    for (HWND handle : model.creationOrder)
    {
        auto object = model.find(handle);
        // Only visible dialogs without WS_CHILD are kept. Hidden dialogs and child dialogs get no
        // window.
        if (!object || object->kind != WindowKind::Dialog || !object->visible || (object->style & WS_CHILD))
            continue;
        DialogView dialog{handle, object->thread, object->text, object->rect, object->background, nullptr,
                          {}};
        // Focus is stored per thread. The dialog takes whatever handle its owning thread focused
        // last, which need not be one of its own controls, or null when that thread has none.
        auto focus = model.focus.find(object->thread);
        dialog.focus = focus != model.focus.end() ? focus->second : nullptr;
        for (auto& child : model.children(handle))
        {
            if (!child->visible)
                continue;
            // An image handle that is not in gdiObjects leaves imageId at 0 and isIcon false. The
            // painter treats imageId 0 as no image.
            WORD imageId = 0;
            bool isIcon = false;
            auto image = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(child->image));
            if (image != model.gdiObjects.end())
            {
                imageId = image->second.resourceId;
                isIcon = image->second.kind == GdiKind::Icon;
            }
            // focused is true only for the child whose handle equals the thread's focus handle.
            dialog.controls.push_back(ControlView{
                child->handle, child->kind, child->style, child->text, child->rect, imageId, isIcon,
                child->handle == dialog.focus, child->background, child->textColor, child->transparentText});
        }
        snapshot.dialogs.push_back(dialog);
    }
    // Every tray icon is copied. An icon handle missing from gdiObjects gives resource id 0.
    for (const auto& icon : model.trayIcons)
    {
        auto image = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(icon.icon));
        snapshot.icons.push_back(
            TrayView{icon.window, icon.id,
                     image != model.gdiObjects.end() ? image->second.resourceId : WORD{0}, icon.tip});
    }
    // Items and position come from the probe, but the flags come from the model's openMenu, or 0
    // when the model has none.
    if (auto open = probe::openMenu())
    {
        snapshot.menu.open = true;
        snapshot.menu.position = open->position;
        snapshot.menu.items = open->items;
        snapshot.menu.flags = model.openMenu ? model.openMenu->flags : 0;
    }
    return snapshot;
}

// Decodes UTF-8 leniently. The lead byte alone picks the length, continuation bytes are not
// checked, and a sequence cut off at the end still advances by its full length. Example: "é" is C3
// A9. C3 is at least 0xC0, so cp = 0x03 and length 2; then (0x03<<6) | (0xA9&0x3F) = 0xC0|0x29 =
// 0xE9. A stray byte from 0x80 to 0xBF becomes a code point of its own.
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

// Sets up the per-display state: default screen, visual and depth, one GC shared by all drawing, a
// font, atoms for the window manager's close request and the system tray, and the wake pipe. Then
// it records the screen size in the model.
View::View(Display* display) : display_(display)
{
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    gc_ = XCreateGC(display_, root_, 0, nullptr);
    // wideFont_ records whether the ISO 10646 font loaded, which decides whether drawText sends
    // 16-bit characters. If it did not load, "fixed" is tried, and font_ may still end up null.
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
    // The selection name carries the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
    std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", screen_);
    traySelection_ = XInternAtom(display_, selection, False);
    // Non-blocking ends mean run's drain loop stops once the pipe is empty and wake never blocks.
    // If pipe2 fails, both ends are -1, so wake writes nothing and poll ignores that descriptor.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    model.screen = RECT{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
}

// Called through the model's change listener from any thread; one byte makes run's poll return.
// The write result is discarded: if the pipe is full, a wake is already pending.
void View::wake()
{
    const char byte = 1;
    if (wake_[1] >= 0)
        (void)!write(wake_[1], &byte, 1);
}

// Calls sync once before looping. Each turn it sleeps in poll (at most 500 ms) only when Xlib has
// nothing queued, drains the wake pipe, handles every queued event, calls sync if a wake came, and
// flushes.
void View::run()
{
    sync();
    for (;;)
    {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // XPending flushes output and reads events that have already arrived. Polling only when it
        // returns 0 avoids sleeping on a socket whose data Xlib has already taken. When poll is
        // skipped, revents stay 0, so a pending wake is seen on a later turn.
        if (XPending(display_) == 0)
            poll(fds, 2, 500);
        bool changed = false;
        if (fds[1].revents & POLLIN)
        {
            char drain[64];
            // Reads until the pipe is empty, so several wakes collapse into a single sync.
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

} // namespace x11

using x11::View;

// The display went away (the X server ended): the view thread ends and the
// program goes on with the model alone, instead of Xlib ending the process.
void displayLost(Display*, void*)
{
    // The listener is cleared first so model changes stop writing to the pipe of a view that is
    // ending. pthread_exit then ends only the calling thread, the one whose Xlib call found the
    // connection gone.
    Model::instance().setChangeListener(nullptr);
    std::fputs("trevalk ui: the X display went away; windows and the tray icon exist in the model only\n",
               stderr);
    pthread_exit(nullptr);
}

// Returning instead of exiting lets Xlib go on to the exit handler set with
// XSetIOErrorExitHandler, rather than the default handler ending the process.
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
    // The listener only pokes the pipe; every X call stays on the view thread.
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
