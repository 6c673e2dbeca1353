// The dialog manager: dialogs made from the program's templates, their
// default handling, the keyboard interface and the modal loop.
#include "UiModel.h"

#include <algorithm>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Dialog base units of "MS Shell Dlg" 8 point at 96 dots per inch: a
// horizontal unit is a quarter of 6 pixels, a vertical one an eighth of 13.
int unitsToPixelsX(int units)
{
    // Multiplying before dividing keeps the fraction until the end, and integer division then
    // truncates: 10 units give 60 / 4 = 15 pixels, 3 units give 18 / 4 = 4.
    return units * 6 / 4;
}
int unitsToPixelsY(int units)
{
    // Truncates the same way: 10 units give 130 / 8 = 16 pixels, 100 units give 1300 / 8 = 162.
    return units * 13 / 8;
}

bool isPushButton(const std::shared_ptr<WindowObject>& control)
{
    // Only the type bits are compared, so other button style flags do not matter; checkboxes,
    // radio buttons and group boxes have other types and fail the test.
    const DWORD type = control->style & BS_TYPEMASK;
    return control->kind == WindowKind::Button && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
}

bool isEnabledTabStop(const std::shared_ptr<WindowObject>& control)
{
    // A control counts only when it has WS_TABSTOP and lacks WS_DISABLED; both Tab movement and
    // the initial focus use this test.
    return (control->style & WS_TABSTOP) && !(control->style & WS_DISABLED);
}

HWND defaultButton(HWND dialog)
{
    // Returns the first child, in the model's child order, whose type is BS_DEFPUSHBUTTON, or null
    // when there is none; DM_GETDEFID turns the null into 0.
    for (auto& child : Model::instance().children(dialog))
        if (child->kind == WindowKind::Button && (child->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            return child->handle;
    return nullptr;
}

void command(HWND dialog, int id)
{
    // Sent synchronously, shaped like a button's click notification: the low word of wParam is the
    // id, the high word BN_CLICKED, and lParam the control's handle, which is null when no child
    // has that id (for example IDCANCEL in a dialog without such a button).
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Asks the dialog procedure for the colours of the dialog and its static
// controls, as painting does on Windows, and keeps them for the view.
void paintDialog(HWND dialog)
{
    Model& model = Model::instance();
    auto object = model.find(dialog);
    if (!object)
        return;
    HDC dc;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // The device context is a temporary handle registered in gdiObjects, so SetTextColor and
        // SetBkMode calls made by the dialog procedure while it handles WM_CTLCOLOR* find it; it
        // is erased again at the end.
        dc = reinterpret_cast<HDC>(model.newHandle());
        GdiObject context;
        context.kind = GdiKind::DeviceContext;
        model.gdiObjects[reinterpret_cast<std::uintptr_t>(dc)] = context;
    }
    // Puts the context back to black text and OPAQUE before each colour message, so settings one
    // control's answer made never carry over to the next control.
    auto resetContext = [&]
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        GdiObject& context = model.gdiObjects[reinterpret_cast<std::uintptr_t>(dc)];
        context.textColor = RGB(0, 0, 0);
        context.backgroundMode = OPAQUE;
    };
    // Light grey is the starting value; after brushColor has seen the brush the procedure
    // returned, this variable holds the colour stored as the dialog's background.
    COLORREF background = RGB(240, 240, 240);
    resetContext();
    // For the dialog itself, both the context and lParam refer to the dialog, as WM_CTLCOLORDLG
    // carries them on Windows.
    brushColor(reinterpret_cast<HBRUSH>(SendMessageA(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc),
                                                     reinterpret_cast<LPARAM>(dialog))),
               background);
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        object->background = background;
    }
    for (auto& child : model.children(dialog))
    {
        // Group boxes are buttons but show static text, so they are asked with WM_CTLCOLORSTATIC
        // like static controls; every other kind of child is skipped.
        const bool groupBox =
            child->kind == WindowKind::Button && (child->style & BS_TYPEMASK) == BS_GROUPBOX;
        if (child->kind != WindowKind::Static && !groupBox)
            continue;
        resetContext();
        // Each control starts from the dialog's background colour before brushColor sees the
        // procedure's brush.
        COLORREF color = background;
        brushColor(
            reinterpret_cast<HBRUSH>(SendMessageA(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                  reinterpret_cast<LPARAM>(child->handle))),
            color);
        // The lock is held to the end of the iteration while the text colour and background mode
        // that the procedure set on the context are copied to the control.
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        const GdiObject& context = model.gdiObjects[reinterpret_cast<std::uintptr_t>(dc)];
        child->background = color;
        child->textColor = context.textColor;
        // Only TRANSPARENT is kept as a flag; any other mode, including the OPAQUE reset, means
        // opaque text.
        child->transparentText = context.backgroundMode == TRANSPARENT;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // Removing the context keeps it out of gdiObjects, so it is not left behind among the GDI
        // objects after painting.
        model.gdiObjects.erase(reinterpret_cast<std::uintptr_t>(dc));
    }
    // Called once, after every colour has been stored.
    model.changed();
}

void moveFocus(HWND dialog)
{
    // Only enabled tab stops, in child order, take part; focus moves to the one after the focused
    // control and wraps around. Example: with stops A, B and C and focus on C, A gets it.
    auto controls = Model::instance().children(dialog);
    controls.erase(std::remove_if(controls.begin(), controls.end(),
                                  [](const std::shared_ptr<WindowObject>& c)
                                  { return !isEnabledTabStop(c); }),
                   controls.end());
    // Without any tab stop the focus stays where it is.
    if (controls.empty())
        return;
    const HWND focus = GetFocus();
    auto current =
        std::find_if(controls.begin(), controls.end(),
                     [focus](const std::shared_ptr<WindowObject>& c) { return c->handle == focus; });
    // When focus is on none of the tab stops (the dialog itself, a disabled control, another
    // window), the first one gets it, just as when the last one had it.
    if (current == controls.end() || ++current == controls.end())
        current = controls.begin();
    SetFocus((*current)->handle);
}

// The keyboard interface of a dialog, for a message of the dialog or its
// controls: true when the message was used up.
bool dialogKey(HWND dialog, const MSG& msg)
{
    // Only key-down messages are handled here; WM_CHAR and all other messages go on to translation
    // and dispatch.
    if (msg.message != WM_KEYDOWN)
        return false;
    auto target = Model::instance().find(msg.hwnd);
    // Only keys aimed at the dialog or one of its direct children are handled; other windows, and
    // grandchildren of the dialog, get normal dispatch.
    if (!target || (target->handle != dialog && target->parent != dialog))
        return false;
    switch (msg.wParam)
    {
    case VK_RETURN:
    {
        // Return on a focused push button clicks that button rather than the default one.
        if (isPushButton(target))
        {
            command(dialog, target->id);
            return true;
        }
        // The dialog procedure may answer DM_GETDEFID first; otherwise dialogWindowProc reports
        // the first BS_DEFPUSHBUTTON. Example: a default button with id 5 gives MAKELONG(5,
        // DC_HASDEFID), so id 5 is clicked; a reply of 0 lacks DC_HASDEFID and IDOK is sent.
        const LRESULT defId = SendMessageA(dialog, DM_GETDEFID, 0, 0);
        command(dialog, HIWORD(defId) == DC_HASDEFID ? LOWORD(defId) : IDOK);
        return true;
    }
    case VK_ESCAPE:
        // Escape always sends IDCANCEL, whether or not a control has that id.
        command(dialog, IDCANCEL);
        return true;
    case VK_TAB:
        // Tab is used up even when the dialog has no tab stop.
        moveFocus(dialog);
        return true;
    default:
        return false;
    }
}

HWND firstTabStop(HWND dialog)
{
    // Null when no child is an enabled tab stop; WM_INITDIALOG then gets a null wParam and no
    // focus is set.
    for (auto& child : Model::instance().children(dialog))
        if (isEnabledTabStop(child))
            return child->handle;
    return nullptr;
}

/// Where a dialog of layout opens: centred on the desktop for DS_CENTER,
/// else at its position relative to its owner (or the desktop without one).
POINT dialogPosition(const trevalk::platform::resources::Dialog& layout, HWND owner)
{
    const int width = unitsToPixelsX(layout.cx);
    const int height = unitsToPixelsY(layout.cy);
    RECT area{};
    // The owner's rectangle is used only when owner is a window and DS_CENTER is clear; a centred
    // dialog always uses the desktop.
    GetWindowRect(IsWindow(owner) && !(layout.style & DS_CENTER) ? owner : GetDesktopWindow(), &area);
    // Example: a 1920x1080 desktop and a 200x100-unit layout give 300x162 pixels, placed at ((1920
    // - 300) / 2, (1080 - 162) / 2) = (810, 459).
    if (layout.style & DS_CENTER)
        return POINT{area.left + (area.right - area.left - width) / 2,
                     area.top + (area.bottom - area.top - height) / 2};
    // The template's x and y, converted from dialog units, are offsets from the top-left corner of
    // the chosen rectangle.
    return POINT{area.left + unitsToPixelsX(layout.x), area.top + unitsToPixelsY(layout.y)};
}

/// Creates the layout's controls in dialog; a static control with an image
/// gets its icon or bitmap (a bitmap it owns and releases).
void createControls(HWND dialog, const trevalk::platform::resources::Dialog& layout, HINSTANCE instance)
{
    Model& model = Model::instance();
    for (const auto& item : layout.items)
    {
        // WS_CHILD and WS_VISIBLE are always added to the item's style, and the item's id is
        // passed in the HMENU argument as child windows take it.
        HWND control = CreateWindowExA(
            0, item.className.c_str(), item.text.c_str(), item.style | WS_CHILD | WS_VISIBLE,
            unitsToPixelsX(item.x), unitsToPixelsY(item.y), unitsToPixelsX(item.cx), unitsToPixelsY(item.cy),
            dialog, reinterpret_cast<HMENU>(static_cast<std::intptr_t>(item.id)), instance, nullptr);
        auto controlObject = model.find(control);
        // Skips items whose creation failed, controls that are not static, and statics without an
        // image id.
        if (!controlObject || controlObject->kind != WindowKind::Static || item.imageId == 0)
            continue;
        const DWORD type = item.style & SS_TYPEMASK;
        // The lock is held for the rest of the iteration while the image fields are set.
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // Only SS_ICON and SS_BITMAP load an image; statics of other types keep none, and an icon
        // leaves ownsImage as it was.
        if (type == SS_ICON)
            controlObject->image = LoadIconA(instance, MAKEINTRESOURCEA(item.imageId));
        if (type == SS_BITMAP)
        {
            controlObject->image =
                LoadImageA(instance, MAKEINTRESOURCEA(item.imageId), IMAGE_BITMAP, 0, 0, 0);
            // Ownership is recorded only when loading succeeded, so a failed load leaves nothing
            // to release.
            controlObject->ownsImage = controlObject->image != nullptr;
        }
    }
}

/// The modal loop of a shown dialog: dispatches messages until EndDialog or
/// the dialog's destruction, then destroys it and returns EndDialog's result.
/// A quit message ends the dialog and is posted again for the loop outside.
INT_PTR runModalLoop(HWND dialog, const std::shared_ptr<WindowObject>& object)
{
    Model& model = Model::instance();
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(model.lock);
            // Checked before each GetMessageA: EndDialog sets ended and wakes the thread, and
            // destroyed ends the loop when the dialog is destroyed by other means.
            if (object->ended || object->destroyed)
                break;
        }
        MSG msg;
        // GetMessageA returns 0 for WM_QUIT.
        if (!GetMessageA(&msg, nullptr, 0, 0))
        {
            // The quit message belongs to the loop outside the dialog.
            EndDialog(dialog, 0);
            // The same exit code is posted again, so the loop outside also sees WM_QUIT and ends.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // Keys the keyboard interface used up are neither translated nor dispatched, so they
        // produce no WM_CHAR.
        if (dialogKey(dialog, msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    INT_PTR result;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // After a quit message this is the 0 passed to EndDialog; otherwise the value EndDialog
        // stored.
        result = object->result;
    }
    // The dialog may already be destroyed, in which case it is not destroyed twice.
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}
} // namespace

LRESULT dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::instance();
    // Messages for a window the model does not know return 0.
    auto object = model.find(window);
    if (!object)
        return 0;
    DLGPROC procedure;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // The procedure is read under the lock but called after the lock is released.
        procedure = object->dialogProc;
    }
    // The dialog procedure always sees the message first; without a procedure the result counts as
    // FALSE.
    const INT_PTR handled = procedure != nullptr ? procedure(window, message, wParam, lParam) : FALSE;
    switch (message)
    {
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // A nonzero return is the procedure's brush; zero falls back to COLOR_BTNFACE + 1
        // (COLOR_WINDOW + 1 for edit controls), which paintDialog passes to brushColor like any
        // other brush handle.
        return handled ? handled : static_cast<LRESULT>(COLOR_BTNFACE + 1);
    case WM_CTLCOLOREDIT:
        return handled ? handled : static_cast<LRESULT>(COLOR_WINDOW + 1);
    case WM_INITDIALOG:
        // The procedure's value is returned unchanged; DialogBoxParamA sets focus to the first tab
        // stop only when it is nonzero.
        return handled;
    default:
        break;
    }
    // Any other message the procedure handled (nonzero result) returns that result and skips the
    // defaults below.
    if (handled)
        return handled;
    switch (message)
    {
    case WM_NCCREATE:
        // WM_NCCREATE arrives during CreateWindowExA, before DialogBoxParamA has stored the
        // procedure, so the default must allow creation.
        return TRUE;
    case WM_CLOSE:
        // Closing a dialog is its Cancel, unless its procedure took WM_CLOSE.
        command(window, IDCANCEL);
        return 0;
    case WM_PAINT:
        // Painting here only refreshes the colours kept for the view.
        paintDialog(window);
        return 0;
    case DM_GETDEFID:
    {
        // Answers 0 when no default button is found.
        auto button = model.find(defaultButton(window));
        return button ? MAKELONG(button->id, DC_HASDEFID) : 0;
    }
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
        // Text messages go to the default procedure so the caption can be read and changed; every
        // other message returns 0.
        return DefWindowProcA(window, message, wParam, lParam);
    default:
        return 0;
    }
}

} // namespace ui
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform::ui;

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC dialogProc,
                        LPARAM initParam)
{
    // templateName is turned into a numeric id by resourceId; an unresolvable name or unknown
    // template fails with ERROR_RESOURCE_NAME_NOT_FOUND and returns -1.
    WORD templateId = 0;
    const trevalk::platform::resources::Dialog* found =
        resourceId(templateName, templateId) ? findDialog(templateId) : nullptr;
    if (found == nullptr)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    // The template is copied into a local value for the rest of the call.
    const trevalk::platform::resources::Dialog layout = *found;
    const POINT position = dialogPosition(layout, owner);
    // WS_VISIBLE is removed so the dialog stays hidden until ShowWindow runs after WM_INITDIALOG;
    // WS_POPUP is always added.
    HWND dialog = CreateWindowExA(
        0, "#32770", layout.caption.c_str(), (layout.style & ~WS_VISIBLE) | WS_POPUP, position.x, position.y,
        unitsToPixelsX(layout.cx), unitsToPixelsY(layout.cy), owner, nullptr, instance, nullptr);
    // A failed creation also returns -1.
    if (dialog == nullptr)
        return -1;
    Model& model = Model::instance();
    auto object = model.find(dialog);
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // Setting modal is what lets EndDialog accept this dialog; both fields are set before any
        // control is created.
        object->dialogProc = dialogProc;
        object->modal = true;
    }
    // Controls exist before WM_INITDIALOG, so the procedure can reach them through GetDlgItem.
    createControls(dialog, layout, instance);
    HWND first = firstTabStop(dialog);
    if (SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam) && first != nullptr)
        SetFocus(first);
    if (layout.style & DS_SETFOREGROUND)
        SetForegroundWindow(dialog);
    ShowWindow(dialog, SW_SHOW);
    // Blocks until EndDialog, destruction or WM_QUIT ends the dialog.
    return runModalLoop(dialog, object);
}

BOOL EndDialog(HWND dialog, INT_PTR result)
{
    Model& model = Model::instance();
    auto object = model.find(dialog);
    // Only modal dialogs made by DialogBoxParamA pass; every other handle fails with
    // ERROR_INVALID_WINDOW_HANDLE.
    if (!object || object->kind != WindowKind::Dialog || !object->modal)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock);
        // A second call succeeds but keeps the first result.
        if (object->ended)
            return TRUE;
        object->ended = true;
        object->result = result;
        // The dialog is hidden at once; it is destroyed only when the modal loop notices ended.
        object->visible = false;
    }
    model.changed();
    // Wakes the dialog's thread, which may be waiting in GetMessageA, so its modal loop checks
    // ended.
    wakeThread(object->thread);
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id)
{
    // Searches direct children only and returns the first one with the id.
    for (auto& child : Model::instance().children(dialog))
        if (child->id == id)
            return child->handle;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount)
{
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr)
    {
        // For a missing control the buffer becomes an empty string when it has room, and 0 is
        // returned.
        if (text != nullptr && maxCount > 0)
            text[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(control, text, maxCount));
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SetWindowTextA(control, text) : FALSE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND control = GetDlgItem(dialog, id);
    // A missing control gives 0, the same as a control that answers 0.
    return control != nullptr ? SendMessageA(control, message, wParam, lParam) : 0;
}
