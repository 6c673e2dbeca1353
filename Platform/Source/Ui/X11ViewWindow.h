// The X11 view's window state and its steps, shared by the view's units:
// X11View.cpp (start, the view thread's loop and the model snapshot),
// X11ViewPaint.cpp (drawing), X11ViewSync.cpp (X windows made to follow the
// model) and X11ViewInput.cpp (keys, clicks and menu events into the model).
// Everything here runs on the view's one thread.
#pragma once

#include "UiModel.h"
#include "uiprobe.h"

#include <X11/Xlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ui
{
namespace x11
{

constexpr int kTrayIconSize = 24;
constexpr int kMenuItemHeight = 22;
constexpr int kMenuWidth = 140;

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

/// Copies what one redraw shows from the model, under the model's lock.
Snapshot takeSnapshot();
/// The code points of UTF-8 text (no validation: the model's texts are ours).
std::vector<unsigned> codePoints(const std::string& text);

/// The view: one per process, made by startX11View and never destroyed.
class View
{
public:
    explicit View(Display* display);
    /// Asks the view thread to follow a change of the model (any thread).
    void wake();
    /// The view thread's loop: X events and model changes, until the process ends.
    void run();

private:
    struct Shown
    {
        Window window = 0;
        RECT rect{};
        std::string caption;
        bool focusGiven = false;
    };

    // Drawing (X11ViewPaint.cpp).
    unsigned long pixel(COLORREF color) const;
    unsigned long pixelOfArgb(std::uint32_t argb, COLORREF background) const;
    int textWidth(const std::string& text) const;
    int ascent() const { return font_ ? font_->ascent : 10; }
    int lineHeight() const { return font_ ? font_->ascent + font_->descent : 13; }
    int menuHeight() const { return static_cast<int>(snapshot_.menu.items.size()) * kMenuItemHeight + 4; }
    void drawText(Drawable target, int x, int y, const std::string& text, COLORREF color);
    void fill(Drawable target, int x, int y, int w, int h, COLORREF color);
    void frame(Drawable target, int x, int y, int w, int h, COLORREF color);
    // Draws an image of the resources into the box: natural size, centred,
    // cut at the box (a bitmap), or the icon size that fits best, scaled.
    void drawImage(Drawable target, const resources::Image& image, int x, int y, int w, int h, int drawW,
                   int drawH, COLORREF background);
    void drawIcon(Drawable target, WORD iconId, int x, int y, int w, int h, COLORREF background);
    /// Draws a control of a dialog into target, by its kind and style.
    void drawControl(Window target, const ControlView& control);
    /// A group box: its frame from the middle of its text line down, the text on the frame.
    void drawGroupBox(Window target, const ControlView& control);
    /// A push button, its text centred; the default button has a double blue frame.
    void drawPushButton(Window target, const ControlView& control);
    /// An edit control: the end of its text in view, a star a character for a
    /// password, and the caret and a blue frame while it has the focus.
    void drawEdit(Window target, const ControlView& control);
    /// A static picture: its bitmap at natural size, or the icon size that fits best.
    void drawPicture(Window target, const ControlView& control);
    /// A static text, left, centred or right.
    void drawLabel(Window target, const ControlView& control);
    void drawDialog(const DialogView& dialog, Window target);
    void drawTray(const TrayView& icon, Window target);
    void drawMenu();
    void drawTip();

    // Windows that follow the model (X11ViewSync.cpp).
    Window makeWindow(int x, int y, int w, int h, bool overrideRedirect, long events);
    void sync();
    void syncDialogs();
    void dock(Window window);
    void syncTray();
    void syncMenu();
    void showTip(const std::pair<HWND, UINT>& key);
    void hideTip();

    // Input (X11ViewInput.cpp).
    const DialogView* dialogOf(Window window, Shown** shown = nullptr);
    const TrayView* trayOf(Window window);
    void dialogKey(const DialogView& dialog, XKeyEvent& key);
    void dialogClick(const DialogView& dialog, int x, int y);
    void menuEvent(XEvent& event);
    void handle(XEvent& event);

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

} // namespace x11
} // namespace ui
} // namespace platform
} // namespace trevalk
