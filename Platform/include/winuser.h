// Windows, window classes and procedures, per-thread message queues, dialogs
// over dialog templates, popup menus, accelerators, and the string, icon and
// bitmap resources of a program (declared with uiresource.h). How the model
// works, what the X11 view shows and what the probe reads: Platform/README.md.
//
// Texts are UTF-8 (the ANSI code page of this layer). A window belongs to the
// thread that created it: its procedure runs on that thread only, called from
// that thread's DispatchMessageA, SendMessageA, or from another thread's
// SendMessageA while the owner waits for or pumps messages.
#pragma once

#include "windef_ui.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_CONTEXTMENU 0x007B
#define WM_USER 0x0400
#define WM_APP 0x8000

#define SC_CLOSE 0xF060

// Control notifications and messages.
#define BN_CLICKED 0
#define EN_CHANGE 0x0300
#define BM_CLICK 0x00F5
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B

// Virtual keys.
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_LEFT 0x25
#define VK_RIGHT 0x27
#define VK_F4 0x73

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW                                                                                  \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L

// Dialog styles.
#define DS_ABSALIGN 0x0001L
#define DS_SYSMODAL 0x0002L
#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_NOFAILCREATE 0x0010L
#define DS_SETFONT 0x0040L
#define DS_MODALFRAME 0x0080L
#define DS_SETFOREGROUND 0x0200L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// Control styles.
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_GROUPBOX 0x00000007L
#define BS_TYPEMASK 0x0000000FL
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_PASSWORD 0x0020L
#define ES_AUTOHSCROLL 0x0080L
#define ES_READONLY 0x0800L
#define ES_NUMBER 0x2000L
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_BITMAP 0x0000000EL
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_REALSIZEIMAGE 0x00000800L

// Class styles.
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008

#define COLOR_WINDOW 5
#define COLOR_BTNFACE 15
#define COLOR_3DFACE COLOR_BTNFACE

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define HWND_TOP (static_cast<HWND>(nullptr))

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x00000000
#define LR_LOADFROMFILE 0x00000010
#define LR_DEFAULTSIZE 0x00000040
#define LR_SHARED 0x00008000

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDC_STATIC (-1)

#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)

#define UOI_FLAGS 1
#define UOI_NAME 2
#define UOI_TYPE 3

// Menus.
#define MF_INSERT 0x00000000L
#define MF_STRING 0x00000000L
#define MF_BYCOMMAND 0x00000000L
#define MF_ENABLED 0x00000000L
#define MF_UNCHECKED 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_CHECKED 0x00000008L
#define MF_POPUP 0x00000010L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L
#define MF_DEFAULT 0x00001000L

#define TPM_LEFTBUTTON 0x0000L
#define TPM_RIGHTBUTTON 0x0002L
#define TPM_LEFTALIGN 0x0000L
#define TPM_CENTERALIGN 0x0004L
#define TPM_RIGHTALIGN 0x0008L
#define TPM_TOPALIGN 0x0000L
#define TPM_VCENTERALIGN 0x0010L
#define TPM_BOTTOMALIGN 0x0020L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L

// Accelerators.
#define FVIRTKEY 0x01
#define FNOINVERT 0x02
#define FSHIFT 0x04
#define FCONTROL 0x08
#define FALT 0x10

typedef struct tagACCEL
{
    BYTE fVirt;
    WORD key;
    WORD cmd;
} ACCEL, *LPACCEL;

typedef struct tagMSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXA
{
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXA, *PWNDCLASSEXA, *LPWNDCLASSEXA;

typedef struct tagCREATESTRUCTA
{
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

// Window classes and windows.

/// Registers a window class of the process. Returns its atom; 0 with
/// ERROR_CLASS_ALREADY_EXISTS for a name that is registered, or
/// ERROR_INVALID_PARAMETER without a name, a procedure or the right cbSize.
/// Class extra bytes are not supported (ignored).
ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);
/// Creates a window of a registered class (or of the built-in "BUTTON",
/// "EDIT", "STATIC" classes as a child) owned by the calling thread; sends
/// WM_NCCREATE and WM_CREATE (a procedure that returns -1 to WM_CREATE makes
/// it fail). CW_USEDEFAULT places and sizes it. NULL with
/// ERROR_CANNOT_FIND_WND_CLASS for an unknown class.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
/// Destroys the window and its children (WM_DESTROY to the window, then to
/// the children, then WM_NCDESTROY); removes its tray icons. Only the owning
/// thread may destroy it (FALSE with ERROR_ACCESS_DENIED otherwise).
BOOL DestroyWindow(HWND window);
/// The default handling: WM_CLOSE destroys the window; WM_GETTEXT,
/// WM_SETTEXT and WM_GETTEXTLENGTH work on the window text; everything else
/// gives 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL IsWindow(HWND window);
/// Shows (SW_SHOW, SW_SHOWNORMAL, SW_SHOWDEFAULT) or hides (SW_HIDE); returns
/// whether it was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL SetWindowTextA(HWND window, LPCSTR text);
/// Copies at most maxCount - 1 bytes of the text and a terminator; returns
/// the bytes copied.
int GetWindowTextA(HWND window, LPSTR text, int maxCount);
/// The rectangle of the window on the screen, in pixels.
BOOL GetWindowRect(HWND window, LPRECT rect);
/// Moves, sizes and shows or hides the window (SWP_NOSIZE, SWP_NOMOVE,
/// SWP_SHOWWINDOW, SWP_HIDEWINDOW; the Z order is not modelled).
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
/// The parent of a child window, or the owner of a top-level one; NULL for none.
HWND GetParent(HWND window);
/// The desktop window: its rectangle is the screen (the X11 screen when the
/// view runs, 1920 by 1080 otherwise).
HWND GetDesktopWindow();
/// Marks the window as the foreground window; TRUE for a window.
BOOL SetForegroundWindow(HWND window);
/// Gives the keyboard focus to a window of the calling thread; returns the
/// window that had it.
HWND SetFocus(HWND window);
/// The calling thread's focus window, or NULL.
HWND GetFocus();
/// The mouse position on the screen: where the last pointer event that the
/// view or the probe delivered took place.
BOOL GetCursorPos(LPPOINT point);

// Message queues. Each thread has one, made when it is first used.

/// Waits for the next message of the calling thread (for window, or all of
/// the thread's windows with NULL, and within the range, or all with 0, 0).
/// Sent messages from other threads are handled while it waits. Returns 0
/// for WM_QUIT, -1 for a window that is not one, else nonzero.
BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
/// Nothing to translate here: key-down messages carry their characters as
/// WM_CHAR already. Returns FALSE.
BOOL TranslateMessage(const MSG* message);
/// Calls the procedure of message->hwnd on the calling thread; returns its
/// result (0 for a window that is not one or belongs to another thread).
LRESULT DispatchMessageA(const MSG* message);
/// Queues a message for the thread of the window; FALSE with
/// ERROR_INVALID_WINDOW_HANDLE for a window that is not one. A NULL window
/// posts to the calling thread.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/// Calls the window's procedure and returns its result: at once on the
/// owning thread; from another thread it waits until the owner has handled
/// it (the owner handles sent messages while it waits in GetMessageA, a
/// modal loop or its own SendMessageA). 0 for a window that is not one.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/// Posts WM_QUIT with the exit code to the calling thread; it is taken after
/// every other queued message.
void PostQuitMessage(int exitCode);

// Accelerators.

/// The accelerator table of the program's resources; NULL with
/// ERROR_RESOURCE_NAME_NOT_FOUND.
HACCEL LoadAcceleratorsA(HINSTANCE instance, LPCSTR tableName);
/// Turns a key message that matches an entry of the table into WM_COMMAND
/// (low word the command, high word 1) sent to window, and returns nonzero;
/// else 0. Character entries (no FVIRTKEY) match WM_CHAR and, with FALT,
/// WM_SYSCHAR with the Alt bit (29) of lParam; FVIRTKEY entries match
/// WM_KEYDOWN/WM_SYSKEYDOWN with the modifiers that the message was made with.
int TranslateAcceleratorA(HWND window, HACCEL table, LPMSG message);

// Resources (see uiresource.h for how a program declares them). The instance
// handle is the program's module (GetModuleHandleA(NULL)); all resources of
// the process belong to it.

/// Copies the string of the thread's UI language (its table, else the
/// English one, else any) into buffer, at most bufferMax - 1 bytes, cut at a
/// whole UTF-8 character, and a terminator. Returns the bytes copied; 0 with
/// ERROR_RESOURCE_NAME_NOT_FOUND when there is no such string. With
/// bufferMax 0, *(LPCSTR*)buffer receives a read-only pointer to the string
/// and the result is its length.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
/// The icon resource (shared: the same handle for every call, never
/// destroyed); NULL with ERROR_RESOURCE_NAME_NOT_FOUND. A NULL instance with
/// IDI_APPLICATION gives the layer's own default icon.
HICON LoadIconA(HINSTANCE instance, LPCSTR iconName);
/// The cursor; only IDC_ARROW with a NULL instance exists.
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR cursorName);
/// IMAGE_BITMAP: a new bitmap made from the resource (release it with
/// DeleteObject). IMAGE_ICON: a new icon, or with LR_SHARED the shared one
/// (DestroyIcon for the new one). The size arguments are not used (natural
/// size); LR_LOADFROMFILE is not supported (ERROR_NOT_SUPPORTED).
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
/// Destroys an icon from LoadImageA without LR_SHARED; TRUE (and nothing
/// done) for a shared one.
BOOL DestroyIcon(HICON icon);

// Popup menus.

HMENU CreatePopupMenu();
/// Inserts a text item (MF_STRING), a separator (MF_SEPARATOR) or a popup
/// (MF_POPUP, the id being the submenu), before the item at the position
/// (MF_BYPOSITION; -1 or past the end appends) or before the item with that
/// command (MF_BYCOMMAND). MF_GRAYED and MF_DISABLED items cannot be chosen.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR newItem, LPCSTR text);
/// Destroys the menu and its submenus.
BOOL DestroyMenu(HMENU menu);
/// Shows the menu at x, y (aligned by TPM_*) and waits, handling the calling
/// thread's messages, until the user chooses an item or dismisses it (the
/// X11 view or the probe). A chosen item is posted to window as WM_COMMAND
/// (low word the id, high word 0). Without TPM_RETURNCMD it returns TRUE;
/// with it, the chosen id (0 when dismissed) and nothing is posted. FALSE
/// when another menu is open in the process or a handle is bad.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* excludeRect);

// Dialogs.

/// Creates the dialog from the program's dialog template, sends
/// WM_INITDIALOG (lParam initParam; TRUE gives the focus to the first tab
/// stop), shows it and runs a modal loop on the calling thread (any thread)
/// until EndDialog; returns EndDialog's result, -1 when the template does
/// not exist. Enter gives WM_COMMAND with the focused push button's id, else
/// the default push button's, else IDOK; Escape gives IDCANCEL; Tab moves
/// the focus; WM_CLOSE that the procedure does not handle gives IDCANCEL.
/// The owner is not disabled. A WM_QUIT that arrives ends the dialog with 0
/// and is posted again for the outer loop.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC dialogProc,
                        LPARAM initParam);
/// Ends the modal dialog with the result once the current message has been
/// handled; FALSE for a window that is not a modal dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
/// The control with the id, or NULL with ERROR_CONTROL_ID_NOT_FOUND.
HWND GetDlgItem(HWND dialog, int id);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int maxCount);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

// Desktops.

/// The desktop of the thread: one per process, named by $TREVALK_DESKTOP or
/// "Default".
HDESK GetThreadDesktop(DWORD threadId);
/// UOI_NAME of a desktop: its name and a terminator. FALSE with
/// ERROR_INSUFFICIENT_BUFFER and *lengthNeeded (bytes, with the terminator)
/// when the buffer is too small or missing; ERROR_INVALID_HANDLE for another
/// object; ERROR_INVALID_PARAMETER for another index.
BOOL GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length, LPDWORD lengthNeeded);
