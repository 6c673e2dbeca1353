// The built-in controls of dialogs: push buttons and group boxes, single-line
// edit controls and static texts and pictures.
#include "UiModel.h"

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Sends WM_COMMAND with the control id in the low word and the notification code in the high word,
// and passes the control's handle as lParam.
void notifyParent(const std::shared_ptr<WindowObject>& control, WORD code)
{
    SendMessageA(control->parent, WM_COMMAND, MAKEWPARAM(control->id, code),
                 reinterpret_cast<LPARAM>(control->handle));
}

// Marks the window for redrawing, then reports a change of the model.
void textChanged(HWND window)
{
    Model& model = Model::instance();
    model.invalidate(window);
    model.changed();
}
} // namespace

LRESULT buttonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto control = Model::instance().find(window);
    if (!control)
        return 0;
    // Group boxes use the button procedure but never report a click.
    const bool groupBox = (control->style & BS_TYPEMASK) == BS_GROUPBOX;
    switch (message)
    {
    case BM_CLICK:
    case WM_LBUTTONUP:
        // BM_CLICK and a mouse release are treated alike, and a disabled control drops both.
        if (groupBox || (control->style & WS_DISABLED))
            return 0;
        notifyParent(control, BN_CLICKED);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

LRESULT editWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    auto control = model.find(window);
    if (!control)
        return 0;
    // Only WM_CHAR edits the text, and read-only controls ignore it.
    if (message != WM_CHAR)
        return DefWindowProcA(window, message, wParam, lParam);
    if (control->style & ES_READONLY)
        return 0;
    const unsigned character = static_cast<unsigned>(wParam);
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        std::string& text = control->text;
        // A backspace on empty text returns without sending EN_CHANGE.
        if (character == VK_BACK)
        {
            if (text.empty())
                return 0;
            // Backspace takes the whole last character, not one byte of it.
            std::size_t end = text.size() - 1;
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For example,
            // "aé" is 61 C3 A9: end moves from 2 to 1, and erase leaves "a".
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            text.erase(end);
        }
        else
        {
            // Control characters, DEL and values above one byte are dropped without notifying the
            // parent, and ES_NUMBER also drops non-digits.
            if (character > 0xFF || (character < 0x20) || character == 0x7F)
                return 0;
            if ((control->style & ES_NUMBER) && (character < '0' || character > '9'))
                return 0;
            // The character is appended as one byte, always at the end.
            text += static_cast<char>(character);
        }
    }
    // The redraw and the parent notification run after the model lock is released.
    textChanged(window);
    notifyParent(control, EN_CHANGE);
    return 0;
}

LRESULT staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    auto control = model.find(window);
    if (!control)
        return 0;
    switch (message)
    {
    case STM_SETIMAGE:
    {
        // Only bitmaps and icons are taken; any other type leaves the picture unchanged and
        // returns 0.
        if (wParam != IMAGE_BITMAP && wParam != IMAGE_ICON)
            return 0;
        HANDLE previous;
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            previous = control->image;
            control->image = reinterpret_cast<HANDLE>(lParam);
            // The old picture is the caller's now, as the returned handle says.
            control->ownsImage = false;
        }
        textChanged(window);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE:
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        return reinterpret_cast<LRESULT>(control->image);
    }
    // The picture is deleted only if the control still owns it, and the deletion happens outside
    // the lock.
    case WM_DESTROY:
    {
        HANDLE owned = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            if (control->ownsImage)
                owned = control->image;
            control->image = nullptr;
        }
        if (owned != nullptr)
            DeleteObject(owned);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace ui
} // namespace platform
} // namespace trevalk
