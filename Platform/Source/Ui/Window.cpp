// Window classes, windows and the message queues of threads.
#include "UiModel.h"
#include "UiView.h"

#include <algorithm>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Returned by GetDesktopWindow but absent from the windows map. It lies below the counter's start
// of 0x20000, so no model handle equals it, and only GetWindowRect answers for it.
const std::uintptr_t kDesktopWindow = 0x10010;
// Atoms count up from 0xC000, one per successful registration, always under the model lock.
ATOM gNextAtom = 0xC000;

// Sets kind only for the three built-in control names; on false, kind is left unchanged.
bool isBuiltIn(const std::string& upperName, WindowKind& kind)
{
    if (upperName == "BUTTON")
        kind = WindowKind::Button;
    else if (upperName == "EDIT")
        kind = WindowKind::Edit;
    else if (upperName == "STATIC")
        kind = WindowKind::Static;
    else
        return false;
    return true;
}

bool matches(const QueuedMessage& queued, HWND window, UINT filterMin, UINT filterMax)
{
    const MSG& msg = queued.msg;
    // With no filter window, every message of the thread matches, including thread messages with a
    // null hwnd.
    if (window != nullptr && msg.hwnd != window)
    {
        // A filter window takes its children's messages too.
        auto object = Model::instance().find(msg.hwnd);
        // Only direct WS_CHILD children count; a grandchild's message does not match a filter
        // naming the top window.
        if (!object || object->parent != window || !(object->style & WS_CHILD))
            return false;
    }
    // Both bounds zero means no message filter; otherwise the range is inclusive, so min 5 and max
    // 7 take 5, 6 and 7.
    if (filterMin == 0 && filterMax == 0)
        return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// A dialog of the thread that waits to be painted, or null.
HWND takePaintRequest(DWORD thread)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // One window per call, in creation order. The flag is cleared as it is taken, so each request
    // yields one WM_PAINT.
    for (HWND handle : model.creationOrder)
    {
        auto object = model.find(handle);
        if (object && object->thread == thread && object->needsPaint)
        {
            object->needsPaint = false;
            return handle;
        }
    }
    return nullptr;
}
} // namespace

LRESULT callWindowProc(const std::shared_ptr<WindowObject>& window, UINT message, WPARAM wParam,
                       LPARAM lParam)
{
    switch (window->kind)
    {
    case WindowKind::Dialog:
        return dialogWindowProc(window->handle, message, wParam, lParam);
    case WindowKind::Button:
        return buttonWindowProc(window->handle, message, wParam, lParam);
    case WindowKind::Edit:
        return editWindowProc(window->handle, message, wParam, lParam);
    case WindowKind::Static:
        return staticWindowProc(window->handle, message, wParam, lParam);
    case WindowKind::Window:
        break;
    }
    // Only plain windows reach the class procedure, which RegisterClassExA required to be
    // non-null.
    return window->proc(window->handle, message, wParam, lParam);
}

RECT screenRect(const std::shared_ptr<WindowObject>& window)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // Controls keep rectangles relative to their parent. For example, a button at (10,20) in a
    // dialog at (100,100) gives (110,120). A top-level window, or a child whose parent is gone,
    // returns its own rect.
    RECT rect = window->rect;
    if (!(window->style & WS_CHILD))
        return rect;
    auto parent = model.find(window->parent);
    if (!parent)
        return rect;
    // The recursive model lock allows this call to take the lock again on the same thread.
    const RECT origin = screenRect(parent);
    rect.left += origin.left;
    rect.right += origin.left;
    rect.top += origin.top;
    rect.bottom += origin.top;
    return rect;
}

} // namespace ui
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform::ui;

ATOM RegisterClassExA(const WNDCLASSEXA* windowClass)
{
    // Refuses a record of another size, a missing procedure, and class names passed as integer
    // atoms.
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        IS_INTRESOURCE(windowClass->lpszClassName))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Keyed by upper-case name, so "MyClass" and "MYCLASS" clash; the entry keeps the caller's
    // spelling.
    const std::string name = upperCase(windowClass->lpszClassName);
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    WindowKind kind;
    // A built-in control name cannot be registered either.
    if (model.classes.count(name) != 0 || isBuiltIn(name, kind))
    {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass entry;
    entry.atom = gNextAtom++;
    entry.name = windowClass->lpszClassName;
    entry.proc = windowClass->lpfnWndProc;
    entry.icon = windowClass->hIcon;
    model.classes[name] = entry;
    return entry.atom;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    if (className == nullptr || IS_INTRESOURCE(className))
    {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Model& model = Model::instance();
    auto object = std::make_shared<WindowObject>();
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        const std::string name = upperCase(className);
        auto registered = model.classes.find(name);
        // A registered class takes precedence. "#32770" makes a dialog, and the built-in names
        // make controls (isBuiltIn sets the kind); their className is stored upper-cased.
        if (registered != model.classes.end())
        {
            object->proc = registered->second.proc;
            object->classIcon = registered->second.icon;
            object->className = registered->second.name;
        }
        else if (name == "#32770" || isBuiltIn(name, object->kind))
        {
            if (name == "#32770")
                object->kind = WindowKind::Dialog;
            object->className = name;
        }
        else
        {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A child needs a live parent, while a top-level window may name any parent value.
        if ((style & WS_CHILD) && !model.find(parent))
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        object->handle = reinterpret_cast<HWND>(model.newHandle());
        object->text = windowName != nullptr ? windowName : "";
        // WS_VISIBLE is held back and applied through ShowWindow after creation, so the window is
        // hidden while WM_NCCREATE and WM_CREATE run.
        object->style = style & ~WS_VISIBLE;
        object->exStyle = exStyle;
        object->parent = parent;
        // For a child, the menu argument carries the control id; a top-level window gets id 0.
        object->id = (style & WS_CHILD) ? static_cast<int>(reinterpret_cast<std::intptr_t>(menu)) : 0;
        object->thread = GetCurrentThreadId();
        // CW_USEDEFAULT in x also replaces y, placing the window at (100,100). In width it also
        // replaces height, giving 640 by 480.
        if (x == CW_USEDEFAULT)
        {
            x = 100;
            y = 100;
        }
        if (width == CW_USEDEFAULT)
        {
            width = 640;
            height = 480;
        }
        object->rect = RECT{x, y, x + width, y + height};
        // Entered before the procedure runs, so find() already works during WM_NCCREATE and
        // WM_CREATE.
        model.windows[reinterpret_cast<std::uintptr_t>(object->handle)] = object;
        model.creationOrder.push_back(object->handle);
    }
    // Creates the thread's queue now, so posts to the window have a target and the thread's end
    // releases its senders.
    ownQueue();
    ensureView();
    CREATESTRUCTA create{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    const LPARAM createParam = reinterpret_cast<LPARAM>(&create);
    // WM_NCCREATE returning 0, or WM_CREATE returning -1, aborts creation. The window is then
    // destroyed (its procedure gets WM_DESTROY) and null is returned.
    if (!callWindowProc(object, WM_NCCREATE, 0, createParam) ||
        callWindowProc(object, WM_CREATE, 0, createParam) == -1)
    {
        DestroyWindow(object->handle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (style & WS_VISIBLE)
        ShowWindow(object->handle, SW_SHOW);
    // Has effect only for dialogs and their controls; for example, a new button makes its dialog
    // repaint.
    model.invalidate(object->handle);
    model.changed();
    return object->handle;
}

BOOL DestroyWindow(HWND window)
{
    Model& model = Model::instance();
    auto object = model.find(window);
    if (!object)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the owning thread may destroy a window.
    if (object->thread != GetCurrentThreadId())
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // WM_DESTROY comes before the children are destroyed and WM_NCDESTROY after, so the window
    // still sees its children while handling WM_DESTROY.
    callWindowProc(object, WM_DESTROY, 0, 0);
    // children() returns a copy, so destroying each child does not disturb this loop.
    for (auto& child : model.children(window))
        DestroyWindow(child->handle);
    callWindowProc(object, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // Others may still hold this shared_ptr; the flag makes find() and IsWindow treat it as
        // gone.
        object->destroyed = true;
        object->visible = false;
        model.windows.erase(reinterpret_cast<std::uintptr_t>(window));
        model.creationOrder.erase(std::remove(model.creationOrder.begin(), model.creationOrder.end(), window),
                                  model.creationOrder.end());
        // Tray icons, focus entries and the foreground window that name this window are cleared
        // within the same lock hold.
        auto& icons = model.trayIcons;
        icons.erase(std::remove_if(icons.begin(), icons.end(),
                                   [window](const TrayIcon& icon) { return icon.window == window; }),
                    icons.end());
        for (auto& entry : model.focus)
            if (entry.second == window)
                entry.second = nullptr;
        if (model.foreground == window)
            model.foreground = nullptr;
    }
    // Lets the parent dialog repaint without the removed control.
    model.invalidate(object->parent);
    model.changed();
    return TRUE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    switch (message)
    {
    case WM_NCCREATE:
        // TRUE lets creation continue; WM_CREATE falls to default and gives 0.
        return TRUE;
    case WM_CLOSE:
        // Reached only when the procedure leaves WM_CLOSE to the default.
        DestroyWindow(window);
        return 0;
    case WM_SETTEXT:
    {
        auto object = model.find(window);
        if (!object)
            return FALSE;
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            // A null lParam stores empty text.
            object->text = lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : "";
        }
        model.invalidate(window);
        model.changed();
        return TRUE;
    }
    case WM_GETTEXT:
        // wParam is the buffer size in bytes, NUL included.
        return GetWindowTextA(window, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
    {
        auto object = model.find(window);
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // The length is in bytes of UTF-8, and an unknown window gives 0.
        return object ? static_cast<LRESULT>(object->text.size()) : 0;
    }
    default:
        return 0;
    }
}

BOOL IsWindow(HWND window)
{
    return Model::instance().find(window) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command)
{
    Model& model = Model::instance();
    auto object = model.find(window);
    if (!object)
        return FALSE;
    bool before;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        before = object->visible;
        // Every command other than SW_HIDE makes the window visible.
        object->visible = command != SW_HIDE;
    }
    if (object->visible)
        ensureView();
    model.invalidate(window);
    model.changed();
    // Returns the previous visibility, not success.
    return before ? TRUE : FALSE;
}

BOOL SetWindowTextA(HWND window, LPCSTR text)
{
    if (!IsWindow(window))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through SendMessageA, so the window's own procedure sees WM_SETTEXT; from another
    // thread the call waits for the owner.
    return SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextA(HWND window, LPSTR text, int maxCount)
{
    Model& model = Model::instance();
    auto object = model.find(window);
    if (!object || text == nullptr || maxCount <= 0)
    {
        // Leaves an empty string in the buffer whenever there is room, even though the call fails.
        if (text != nullptr && maxCount > 0)
            text[0] = '\0';
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // maxCount counts the NUL. For example, maxCount 4 and "aé!" (4 bytes) leave room for 3 bytes,
    // so "aé" is copied and 3 is returned.
    const std::size_t length = utf8Cut(object->text, static_cast<std::size_t>(maxCount - 1));
    object->text.copy(text, length);
    text[length] = '\0';
    return static_cast<int>(length);
}

BOOL GetWindowRect(HWND window, LPRECT rect)
{
    Model& model = Model::instance();
    if (rect == nullptr)
        return FALSE;
    // The desktop handle is answered from model.screen before find(), which would not know it.
    if (reinterpret_cast<std::uintptr_t>(window) == kDesktopWindow)
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        *rect = model.screen;
        return TRUE;
    }
    auto object = model.find(window);
    if (!object)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = screenRect(object);
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags)
{
    Model& model = Model::instance();
    auto object = model.find(window);
    if (!object)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        RECT& r = object->rect;
        // SWP_NOSIZE keeps the size and SWP_NOMOVE keeps the corner. For example, (10,10,110,60)
        // with SWP_NOMOVE, cx 200 and cy 100 becomes (10,10,210,110). The z-order argument is
        // ignored.
        const LONG width = (flags & SWP_NOSIZE) ? r.right - r.left : cx;
        const LONG height = (flags & SWP_NOSIZE) ? r.bottom - r.top : cy;
        if (!(flags & SWP_NOMOVE))
        {
            r.left = x;
            r.top = y;
        }
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(window, SW_SHOW);
    // With both flags set, the hide comes last and wins.
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(window, SW_HIDE);
    model.invalidate(window);
    model.changed();
    return TRUE;
}

HWND GetParent(HWND window)
{
    auto object = Model::instance().find(window);
    return object ? object->parent : nullptr;
}

HWND GetDesktopWindow()
{
    return reinterpret_cast<HWND>(kDesktopWindow);
}

BOOL SetForegroundWindow(HWND window)
{
    Model& model = Model::instance();
    if (!model.find(window))
        return FALSE;
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // One foreground window for the whole process, not one per thread.
    model.foreground = window;
    return TRUE;
}

HWND SetFocus(HWND window)
{
    Model& model = Model::instance();
    const DWORD self = GetCurrentThreadId();
    auto object = model.find(window);
    // A null window clears this thread's focus; a window of another thread is refused.
    if (window != nullptr && (!object || object->thread != self))
    {
        SetLastError(object ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // operator[] gives null for a thread's first focus change.
        previous = model.focus[self];
        model.focus[self] = window;
    }
    // WM_KILLFOCUS reaches the old window before WM_SETFOCUS reaches the new one, both outside the
    // lock; refocusing the same window sends neither.
    if (previous != window)
    {
        if (auto old = model.find(previous))
            callWindowProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
        if (object)
            callWindowProc(object, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    model.invalidate(window);
    model.changed();
    return previous;
}

HWND GetFocus()
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    auto it = model.focus.find(GetCurrentThreadId());
    // A thread that never set focus gets null.
    return it == model.focus.end() ? nullptr : it->second;
}

BOOL GetCursorPos(LPPOINT point)
{
    if (point == nullptr)
        return FALSE;
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    *point = model.cursor;
    return TRUE;
}

BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax)
{
    Model& model = Model::instance();
    // A filter window must exist when the call starts.
    if (message == nullptr || (window != nullptr && !model.find(window)))
    {
        SetLastError(message == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    const DWORD self = GetCurrentThreadId();
    auto queue = ownQueue();
    for (;;)
    {
        // In each turn, sent messages are handled before any posted one is looked at.
        handleSentMessages(queue);
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            auto& posted = queue->posted;
            // Takes the first matching message, not just the front one; non-matching messages
            // ahead of it stay queued in order.
            auto found = std::find_if(posted.begin(), posted.end(),
                                      [&](const QueuedMessage& queued)
                                      { return matches(queued, window, filterMin, filterMax); });
            if (found != posted.end())
            {
                *message = found->msg;
                setCurrentModifiers(found->modifiers);
                posted.erase(found);
                // A posted WM_QUIT gives FALSE, just as the quit flag does.
                return message->message == WM_QUIT ? FALSE : TRUE;
            }
            // The flag is reported only when no matching posted message is left, and is cleared so
            // that one PostQuitMessage gives one WM_QUIT.
            if (queue->quit)
            {
                queue->quit = false;
                *message = MSG{};
                message->message = WM_QUIT;
                message->wParam = static_cast<WPARAM>(queue->quitCode);
                return FALSE;
            }
            // Cleared before takePaintRequest, so an invalidate arriving after this point wakes
            // the wait below again.
            queue->paintRequested = false;
        }
        if (HWND dirty = takePaintRequest(self))
        {
            if (window == nullptr || dirty == window)
            {
                *message = MSG{};
                message->hwnd = dirty;
                message->message = WM_PAINT;
                // Paint messages are made on demand rather than queued, after sent, posted and
                // quit have all been checked.
                message->time = GetTickCount();
                return TRUE;
            }
        }
        std::unique_lock<std::mutex> guard(queue->lock);
        // The predicate is tested under the queue lock before sleeping, so a notify that came
        // after the checks above is not missed.
        queue->changed.wait(guard,
                            [&queue] {
                                return !queue->posted.empty() || !queue->sent.empty() || queue->quit ||
                                       queue->paintRequested;
                            });
    }
}

BOOL TranslateMessage(const MSG*)
{
    // Makes no character messages; key messages reach DispatchMessageA unchanged.
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* message)
{
    if (message == nullptr || message->hwnd == nullptr)
        return 0;
    auto object = Model::instance().find(message->hwnd);
    // Messages for windows that are gone or belong to another thread are dropped with 0.
    if (!object || object->thread != GetCurrentThreadId())
        return 0;
    return callWindowProc(object, message->message, message->wParam, message->lParam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    // With a null window the message becomes a thread message in the caller's own queue.
    DWORD thread = GetCurrentThreadId();
    if (window != nullptr)
    {
        auto object = model.find(window);
        if (!object)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = object->thread;
    }
    QueuedMessage queued;
    queued.msg.hwnd = window;
    queued.msg.message = message;
    queued.msg.wParam = wParam;
    queued.msg.lParam = lParam;
    queued.msg.time = GetTickCount();
    // pt is the model's cursor at the time of posting.
    GetCursorPos(&queued.msg.pt);
    model.post(thread, queued);
    return TRUE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    auto object = model.find(window);
    if (!object)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // On the owner thread the procedure is called directly, with no queueing.
    if (object->thread == GetCurrentThreadId())
        return callWindowProc(object, message, wParam, lParam);
    auto self = ownQueue();
    auto sent = std::make_shared<SentMessage>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = self;
    auto target = model.queue(object->thread);
    {
        std::lock_guard<std::mutex> guard(target->lock);
        // The owner thread has ended, so the call is answered with 0 at once.
        if (target->ended)
            return 0;
        target->sent.push_back(sent);
    }
    target->changed.notify_all();
    for (;;)
    {
        // Messages sent to this thread meanwhile are handled, so that two
        // threads that send to each other do not wait for ever.
        handleSentMessages(self);
        std::unique_lock<std::mutex> guard(self->lock);
        if (sent->done)
            return sent->result;
        // Wakes when the answer is done or another thread sends to this one.
        self->changed.wait(guard, [&] { return sent->done || !self->sent.empty(); });
        if (sent->done)
            return sent->result;
    }
}

void PostQuitMessage(int exitCode)
{
    // Sets a flag instead of posting, so GetMessageA reports the quit after posted messages; a
    // second call before then only replaces the exit code.
    auto queue = ownQueue();
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    queue->changed.notify_all();
}

int TranslateAcceleratorA(HWND window, HACCEL table, LPMSG message)
{
    if (message == nullptr || !IsWindow(window))
        return 0;
    const std::vector<ACCEL>* entries = acceleratorsOf(table);
    if (entries == nullptr)
    {
        SetLastError(ERROR_INVALID_ACCEL_HANDLE);
        return 0;
    }
    const UINT kind = message->message;
    // Bit 29 of lParam is the context code, which is set when Alt is held.
    const bool altBit = (message->lParam & (1L << 29)) != 0;
    for (const ACCEL& entry : *entries)
    {
        bool hit = false;
        if (!(entry.fVirt & FVIRTKEY))
        {
            if (entry.key != message->wParam)
                continue;
            // Character entries match by character code: WM_CHAR without FALT, or WM_SYSCHAR with
            // the Alt bit when FALT is set.
            hit = (entry.fVirt & FALT) ? (kind == WM_SYSCHAR && altBit) : (kind == WM_CHAR);
        }
        else
        {
            if ((kind != WM_KEYDOWN && kind != WM_SYSKEYDOWN) || entry.key != message->wParam)
                continue;
            const BYTE wanted = entry.fVirt & (FSHIFT | FCONTROL | FALT);
            // The modifiers must equal the entry's exactly, so an FCONTROL entry does not fire for
            // Ctrl+Shift.
            hit = wanted == (currentModifiers() & (FSHIFT | FCONTROL | FALT));
        }
        if (!hit)
            continue;
        // A high word of 1 marks an accelerator command. The first matching entry wins, and 1 is
        // returned after the window has handled it.
        SendMessageA(window, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
        return 1;
    }
    return 0;
}
