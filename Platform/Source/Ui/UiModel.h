// The model of the window manager behind winuser.h, shellapi.h and wingdi.h:
// windows, classes, per-thread message queues, tray icons, menus and GDI
// objects, in one process-wide table under one lock. The API units, the
// probe and the X11 view all work on it.
//
// Locking: every field below is read and written under Model::lock (a
// recursive mutex). Window procedures, dialog procedures and other caller
// code are never called while it is held.
#pragma once

#include "uiresource.h"
#include "windows.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ui
{

enum class WindowKind
{
    Window,
    Dialog,
    Button,
    Edit,
    Static
};

struct WindowObject
{
    HWND handle = nullptr;
    WindowKind kind = WindowKind::Window;
    std::string className;
    WNDPROC proc = nullptr;
    DLGPROC dialogProc = nullptr;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    int id = 0;
    DWORD thread = 0;
    RECT rect{};
    bool visible = false;
    bool destroyed = false;
    HICON classIcon = nullptr;

    // A modal dialog.
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    COLORREF background = RGB(240, 240, 240);
    bool needsPaint = false;

    // A static control.
    HANDLE image = nullptr;
    bool ownsImage = false; ///< loaded from the template: deleted with the control
    COLORREF textColor = RGB(0, 0, 0);
    bool transparentText = false;
};

struct TrayIcon
{
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string tip;
};

struct MenuItem
{
    UINT flags = 0;
    UINT_PTR id = 0;
    std::string text;
};

struct Menu
{
    std::vector<MenuItem> items;
};

/// The menu that TrackPopupMenu shows.
struct OpenMenu
{
    HMENU menu = nullptr;
    HWND owner = nullptr;
    POINT position{};
    UINT flags = 0;
    DWORD thread = 0;
    bool done = false;
    UINT chosen = 0;
};

enum class GdiKind
{
    Brush,
    Bitmap,
    Icon,
    DeviceContext
};

struct GdiObject
{
    GdiKind kind = GdiKind::Brush;
    COLORREF color = 0;     ///< brush
    WORD resourceId = 0;    ///< bitmap, icon
    bool shared = false;    ///< icon from LoadIconA or LR_SHARED
    COLORREF textColor = 0; ///< device context
    int backgroundMode = OPAQUE;
};

struct WindowClass
{
    ATOM atom = 0;
    std::string name;
    WNDPROC proc = nullptr;
    HICON icon = nullptr;
};

/// One message in a thread's queue; modifiers are the FSHIFT/FCONTROL/FALT
/// state with which the view or the probe made a key message.
struct QueuedMessage
{
    MSG msg{};
    BYTE modifiers = 0;
};

struct ThreadQueue;

/// A SendMessageA from another thread, waiting for the owner to handle it.
struct SentMessage
{
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;
};

struct ThreadQueue
{
    DWORD thread = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QueuedMessage> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quitCode = 0;
    bool paintRequested = false;
    bool ended = false; ///< the thread has ended: sent messages give 0
};

class Model
{
public:
    /// The one model of the process; never destroyed, since threads may use
    /// it while static destructors run.
    static Model& instance();

    std::recursive_mutex lock;

    std::map<std::uintptr_t, std::shared_ptr<WindowObject>> windows;
    std::vector<HWND> creationOrder;
    std::map<std::string, WindowClass> classes; ///< by upper-case name
    std::map<DWORD, HWND> focus;                ///< by thread
    HWND foreground = nullptr;
    POINT cursor{};
    std::vector<TrayIcon> trayIcons;
    std::map<std::uintptr_t, Menu> menus;
    std::shared_ptr<OpenMenu> openMenu;
    std::map<std::uintptr_t, GdiObject> gdiObjects;
    std::map<WORD, HICON> sharedIcons;
    RECT screen{0, 0, 1920, 1080};

    /// A new handle value for any kind of object of the model (never reused).
    std::uintptr_t newHandle();

    std::shared_ptr<WindowObject> find(HWND window);
    /// The live children of a window in creation order.
    std::vector<std::shared_ptr<WindowObject>> children(HWND window);

    /// The queue of a thread, made on first use.
    std::shared_ptr<ThreadQueue> queue(DWORD thread);
    void post(DWORD thread, const QueuedMessage& message);

    /// Tells the view that something it shows has changed (no-op without one).
    void changed();
    void setChangeListener(std::function<void()> listener);

    /// Marks a dialog (or a control's dialog) for painting and wakes its thread.
    void invalidate(HWND window);

private:
    Model() = default;
    std::uintptr_t next_ = 0x20000;
    std::mutex queuesLock_;
    std::map<DWORD, std::shared_ptr<ThreadQueue>> queues_;
    std::function<void()> listener_;
};

/// The calling thread's own queue; when the thread ends, messages still sent
/// to it are answered with 0.
std::shared_ptr<ThreadQueue> ownQueue();

/// Calls the procedure behind a window (its class's, a dialog's or a
/// built-in control's) on the calling thread.
LRESULT callWindowProc(const std::shared_ptr<WindowObject>& window, UINT message, WPARAM wParam,
                       LPARAM lParam);
/// The procedures of dialogs and of the built-in controls.
LRESULT dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT buttonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT editWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/// The rectangle of a window on the screen (controls are kept relative to
/// their parent).
RECT screenRect(const std::shared_ptr<WindowObject>& window);

/// Handles sent messages that wait for the calling thread. Returns whether
/// any was handled.
bool handleSentMessages(const std::shared_ptr<ThreadQueue>& queue);

/// Wakes the thread (a WM_NULL in its queue), for example after EndDialog.
void wakeThread(DWORD thread);

/// The modifier state of the message that GetMessageA returned last on the
/// calling thread.
BYTE currentModifiers();
void setCurrentModifiers(BYTE modifiers);

/// Upper-case ASCII of a class name.
std::string upperCase(const std::string& text);

/// The screen colour of a brush handle (a GDI brush or COLOR_* + 1); false
/// for neither.
bool brushColor(HBRUSH brush, COLORREF& color);

/// The resource of the program: a string of the thread's UI language, an
/// icon, a bitmap, an accelerator table or a dialog template; null when there
/// is none.
const char* findString(UINT id);
const std::vector<resources::Image>* findIcon(WORD id);
const resources::Image* findBitmap(WORD id);
const std::vector<ACCEL>* findAccelerators(WORD id);
const resources::Dialog* findDialog(WORD id);

/// The id of a resource name (MAKEINTRESOURCEA(id) or "#id").
bool resourceId(LPCSTR name, WORD& id);
/// The entries of an accelerator handle, or null.
const std::vector<ACCEL>* acceleratorsOf(HACCEL table);

/// Enters a GDI object into the model and returns its handle.
HGDIOBJ newGdiObject(const GdiObject& object);

/// Makes an icon object for a resource id (shared or not).
HICON makeIcon(WORD id, bool shared);

/// Text length cut back to a whole UTF-8 character when more than max bytes.
std::size_t utf8Cut(const std::string& text, std::size_t max);

} // namespace ui
} // namespace platform
} // namespace trevalk
