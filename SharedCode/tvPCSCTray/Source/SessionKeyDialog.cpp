#include "SessionKeyDialog.h"

#include "resource.h"

#include "winbase_mem.h"

#include <trevalk/Log.h>

namespace
{
const trevalk::Logger& dialogLogger()
{
    static const trevalk::Logger* const logger = new trevalk::Logger("trevalk.pcsc.KW7R.SessionKeyDialog");
    return *logger;
}

/// The typed text of the last confirmed dialog, until show() has taken it.
std::string SESSION_KEY;

/// The white brush of the open dialog's background and static controls.
HBRUSH gDialogBrush = nullptr;
/// The token picture that the open dialog shows; released with the dialog.
HBITMAP gDialogBitmap = nullptr;

void centreOnParent(HWND dialog)
{
    HWND parent = GetParent(dialog);
    if (parent == nullptr)
        parent = GetDesktopWindow();
    RECT p;
    RECT d;
    GetWindowRect(parent, &p);
    GetWindowRect(dialog, &d);
    const LONG x = p.left + ((p.right - p.left) - (d.right - d.left)) / 2;
    const LONG y = p.top + ((p.bottom - p.top) - (d.bottom - d.top)) / 2;
    SetWindowPos(dialog, HWND_TOP, x, y, 0, 0, SWP_NOSIZE);
}

void releaseDialogObjects(HWND dialog)
{
    if (gDialogBitmap != nullptr)
    {
        SendDlgItemMessageA(dialog, IDC_TOKEN_PICTURE, STM_SETIMAGE, IMAGE_BITMAP, 0);
        DeleteObject(gDialogBitmap);
        gDialogBitmap = nullptr;
    }
    if (gDialogBrush != nullptr)
    {
        DeleteObject(gDialogBrush);
        gDialogBrush = nullptr;
    }
}
} // namespace

std::string SessionKeyDialog::show()
{
    const trevalk::Logger& logger = dialogLogger();
    TREVALK_METHOD_TRACER(logger, "SessionKeyDialog::show");
    const INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_SESSION_KEY),
                                           nullptr, SessionKeyInputDialogBoxProc, 0);
    if (result != IDOK)
        TREVALK_THROW(logger, 7, trevalk::CanceledException, "trevalk::CanceledException",
                      "session key input canceled by user");
    // The key is handed over and not kept: the copy here is the only one left.
    std::string key = SESSION_KEY;
    SecureZeroMemory(SESSION_KEY.data(), SESSION_KEY.size());
    SESSION_KEY.clear();
    TREVALK_LOG(logger, 8, "returns (std::string)SESSION_KEY = (not shown)");
    return key;
}

INT_PTR CALLBACK SessionKeyInputDialogBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    switch (message)
    {
    case WM_INITDIALOG:
    {
        TREVALK_METHOD_TRACER(dialogLogger(), "SessionKeyInputDialogBoxProc");
        centreOnParent(dialog);
        gDialogBrush = CreateSolidBrush(RGB(255, 255, 255));
        gDialogBitmap = static_cast<HBITMAP>(LoadImageA(
            GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDB_TOKEN), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
        if (gDialogBitmap != nullptr)
        {
            // The picture that the control showed before is handed back to us;
            // without releasing it every dialog would leave one bitmap behind.
            const HGDIOBJ previous = reinterpret_cast<HGDIOBJ>(
                SendDlgItemMessageA(dialog, IDC_TOKEN_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                                    reinterpret_cast<LPARAM>(gDialogBitmap)));
            if (previous != nullptr && previous != gDialogBitmap)
                DeleteObject(previous);
        }
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam))
        {
        case IDOK:
        {
            char text[80];
            const UINT length = GetDlgItemTextA(dialog, IDC_SESSION_KEY_EDIT, text, sizeof(text));
            SESSION_KEY.assign(text, length);
            SecureZeroMemory(text, sizeof(text));
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(gDialogBrush);
    case WM_CTLCOLORSTATIC:
    {
        const HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, RGB(0, 0, 0));
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(gDialogBrush);
    }
    case WM_CLOSE:
        // Only OK, Cancel and Escape end the dialog.
        return TRUE;
    case WM_DESTROY:
        // Every dialog shown creates one brush and loads the picture once; both
        // go with the dialog.
        releaseDialogObjects(dialog);
        return FALSE;
    default:
        return FALSE;
    }
}
