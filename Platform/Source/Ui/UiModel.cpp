/*
 * Implements the process-wide model's handle counter, window lookup, per-thread queues and change
 * notification, along with helpers for sent messages, modifier state, brushes, GDI handles and
 * UTF-8 cutting. Windows and GDI objects are guarded by the recursive model lock. Each thread
 * queue has its own mutex and condition variable, and the queue map has a separate mutex, so
 * posting never takes the model lock. A thread_local QueueOwner ties a queue to its thread's
 * lifetime: when the thread ends, the queue is marked ended and every sender still waiting on it
 * is released with result 0. handleSentMessages runs cross-thread SendMessageA calls on the owner
 * thread and wakes each sender through the sender's own queue.
 */
#include "UiModel.h"

#include <cctype>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Kept per thread, so one thread's GetMessageA never changes the modifiers that another thread's
// TranslateAcceleratorA compares against.
thread_local BYTE tModifiers = 0;
}

Model& Model::instance()
{
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static Model* model = new Model;
    return *model;
}

std::uintptr_t Model::newHandle()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    const std::uintptr_t value = next_;
    // Handles step by 4 from 0x20000, giving 0x20000, 0x20004, 0x20008 and so on. Windows, GDI
    // objects and other objects all share this counter, so one value never names two objects.
    next_ += 4;
    return value;
}

std::shared_ptr<WindowObject> Model::find(HWND window)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(window));
    // A window flagged destroyed reads as absent even while a map entry still exists, so callers
    // need only one test for both cases.
    if (it == windows.end() || it->second->destroyed)
        return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<WindowObject>> Model::children(HWND window)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<std::shared_ptr<WindowObject>> result;
    for (HWND handle : creationOrder)
    {
        auto child = find(handle);
        // A window with a matching parent but without WS_CHILD, such as an owned popup, is not
        // counted as a child.
        if (child && child->parent == window && (child->style & WS_CHILD))
            result.push_back(child);
    }
    return result;
}

std::shared_ptr<ThreadQueue> Model::queue(DWORD thread)
{
    std::lock_guard<std::mutex> guard(queuesLock_);
    // operator[] inserts an empty pointer for an unknown thread, and the check below fills it in.
    // Every later call with that thread id returns the same queue.
    auto& entry = queues_[thread];
    if (!entry)
    {
        entry = std::make_shared<ThreadQueue>();
        entry->thread = thread;
    }
    return entry;
}

void Model::post(DWORD thread, const QueuedMessage& message)
{
    auto target = queue(thread);
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->posted.push_back(message);
    }
    // The notify comes after the queue lock is released, so woken waiters can take it at once.
    target->changed.notify_all();
}

void Model::changed()
{
    std::function<void()> listener;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // The listener is copied out under the lock and called after the lock is released, so it
        // never runs with the model lock held.
        listener = listener_;
    }
    if (listener)
        listener();
}

void Model::setChangeListener(std::function<void()> listener)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    listener_ = std::move(listener);
}

void Model::invalidate(HWND window)
{
    DWORD thread = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto object = find(window);
        // Climbs from a control to its dialog, for example from a WS_CHILD button to the dialog
        // that holds it. A top-level plain window stops the climb and is then ignored by the test
        // below.
        while (object && object->kind != WindowKind::Dialog && (object->style & WS_CHILD))
            object = find(object->parent);
        if (!object || object->kind != WindowKind::Dialog)
            return;
        object->needsPaint = true;
        thread = object->thread;
    }
    // The queue is reached only after the model lock is released, so the model lock and a queue
    // lock are not held together here.
    auto target = queue(thread);
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->paintRequested = true;
    }
    target->changed.notify_all();
}

namespace
{
// Ends a thread's queue when the thread ends: senders that still wait get 0.
struct QueueOwner
{
    // Set by ownQueue on its first call in a thread; it stays null for threads that never use a
    // queue.
    std::shared_ptr<ThreadQueue> queue;
    ~QueueOwner()
    {
        if (!queue)
            return;
        std::deque<std::shared_ptr<SentMessage>> waiting;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            // ended is set in the same locked step that empties sent. SendMessageA checks ended
            // under this lock, so a sender either sees the end or has its message in the list
            // released below.
            queue->ended = true;
            waiting.swap(queue->sent);
        }
        for (auto& sent : waiting)
        {
            {
                std::lock_guard<std::mutex> guard(sent->sender->lock);
                // result keeps its initial 0, so these senders return 0.
                sent->done = true;
            }
            sent->sender->changed.notify_all();
        }
    }
};
thread_local QueueOwner tQueueOwner;
} // namespace

std::shared_ptr<ThreadQueue> ownQueue()
{
    // Made once per thread and held by the thread_local owner, whose destructor runs when the
    // thread exits.
    if (!tQueueOwner.queue)
        tQueueOwner.queue = Model::instance().queue(GetCurrentThreadId());
    return tQueueOwner.queue;
}

bool handleSentMessages(const std::shared_ptr<ThreadQueue>& queue)
{
    bool handled = false;
    for (;;)
    {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            if (queue->sent.empty())
                return handled;
            // One message is taken per turn, and the lock is dropped before the procedure runs, so
            // that procedure may post or send to this same thread.
            sent = queue->sent.front();
            queue->sent.pop_front();
        }
        // Runs on the owner thread, so SendMessageA calls the procedure directly. A window that is
        // gone by now gives 0.
        const LRESULT result = SendMessageA(sent->window, sent->message, sent->wParam, sent->lParam);
        {
            std::lock_guard<std::mutex> guard(sent->sender->lock);
            // Written under the sender's queue lock, which is the lock the sender waits on, so the
            // sender reads result only after done is set.
            sent->result = result;
            sent->done = true;
        }
        sent->sender->changed.notify_all();
        handled = true;
    }
}

void wakeThread(DWORD thread)
{
    QueuedMessage wake;
    // WM_NULL with a null hwnd is returned by GetMessageA and ignored by DispatchMessageA; its
    // only effect is to make a waiting loop run again.
    wake.msg.message = WM_NULL;
    Model::instance().post(thread, wake);
}

BYTE currentModifiers()
{
    return tModifiers;
}

void setCurrentModifiers(BYTE modifiers)
{
    tModifiers = modifiers;
}

std::string upperCase(const std::string& text)
{
    std::string result = text;
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool brushColor(HBRUSH brush, COLORREF& color)
{
    const auto value = reinterpret_cast<std::uintptr_t>(brush);
    // System colour brushes arrive as COLOR_* + 1. COLOR_WINDOW + 1 gives white, and COLOR_BTNFACE
    // + 1 gives the same grey as a dialog's default background.
    if (value == COLOR_WINDOW + 1)
    {
        color = RGB(255, 255, 255);
        return true;
    }
    if (value == COLOR_BTNFACE + 1)
    {
        color = RGB(240, 240, 240);
        return true;
    }
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    auto it = model.gdiObjects.find(value);
    // An unknown handle, or a GDI object of another kind such as a bitmap, gives false and leaves
    // color untouched.
    if (it == model.gdiObjects.end() || it->second.kind != GdiKind::Brush)
        return false;
    color = it->second.color;
    return true;
}

HGDIOBJ newGdiObject(const GdiObject& object)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    const std::uintptr_t value = model.newHandle();
    // The handle and its entry are made under one hold of the lock, so no thread sees the handle
    // before its object exists.
    model.gdiObjects[value] = object;
    return reinterpret_cast<HGDIOBJ>(value);
}

std::size_t utf8Cut(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text.size();
    std::size_t length = max;
    // Step back over continuation bytes so that no character is cut in half.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    // For example, "aé" is the bytes 61 C3 A9. With max 2, text[2] is A9, a continuation byte, so
    // length steps back to 1 and only "a" is kept. With max 1, text[1] is the lead byte C3, so
    // length stays 1.
    return length;
}

} // namespace ui
} // namespace platform
} // namespace trevalk
