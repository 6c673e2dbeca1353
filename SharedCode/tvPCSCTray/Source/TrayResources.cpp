/*
 * Describes the tray program's resources as data and registers them all in addTrayResources. These
 * are two string tables with the same ids, four icons of ten sizes each drawn by TrayImages, the
 * token bitmap, an accelerator table and two dialog templates. Each dialog is built from item
 * entries and handed over by its id. The version resource at the end carries the product version
 * that ReadProductVersion reads back.
 */
#include "TrayResources.h"

#include "TrayImages.h"
#include "resource.h"

#include "uiresource.h"
#include "windows.h"

#include <vector>

namespace res = trevalk::platform::resources;

namespace
{
// Ten images from 16 to 256 pixels, each drawn at its own size. card leaves out the chip lines
// below 32 pixels and the text lines below 24.
std::vector<res::Image> cardSizes(std::uint32_t mark)
{
    std::vector<res::Image> sizes;
    for (int size : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256})
        sizes.push_back(TrayImages::card(size, mark));
    return sizes;
}

// Only the two picture statics pass imageId; every other control keeps the default 0.
res::DialogItem item(const char* className, const char* text, int id, DWORD style, short x, short y, short cx,
                     short cy, WORD imageId = 0)
{
    res::DialogItem control;
    control.className = className;
    control.text = text;
    control.id = id;
    control.style = style;
    control.x = x;
    control.y = y;
    control.cx = cx;
    control.cy = cy;
    control.imageId = imageId;
    return control;
}

res::Dialog infoDialog()
{
    res::Dialog dialog;
    // DS_CENTER centres the info dialog. Its two version statics start as "V ?.?.?.?", and
    // InfoDialogProc replaces them with the texts held in TrayState.
    dialog.style = DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    dialog.caption = "trevalk PC/SC KW7R Status - Info";
    dialog.cx = 254;
    dialog.cy = 71;
    dialog.items = {
        item("STATIC", "", IDC_STATIC, SS_ICON, 17, 9, 20, 20, IDI_TVKW7RTRAY),
        item("STATIC", "tvPCSCKW7RTray.exe", IDC_STATIC, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 56, 10, 66, 8),
        item("STATIC", "V ?.?.?.?", IDC_TRAY_VERSION, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 124, 10, 56, 8),
        item("STATIC", "tvPCSCKW7R.dll", IDC_STATIC, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 56, 25, 66, 8),
        item("STATIC", "V ?.?.?.?", IDC_DRIVER_VERSION, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 124, 25, 56, 8),
        item("STATIC", "trevalk", IDC_STATIC, SS_LEFTNOWORDWRAP | SS_NOPREFIX, 56, 40, 124, 8),
        item("STATIC", "Copyright (C) trevalk. All rights reserved.", IDC_STATIC,
             SS_LEFTNOWORDWRAP | SS_NOPREFIX, 56, 56, 190, 8),
        item("BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 184, 10, 54, 16),
    };
    return dialog;
}

res::Dialog sessionKeyDialog()
{
    res::Dialog dialog;
    // There is no DS_CENTER and the position is 0, 0, because the dialog procedure centres this
    // dialog itself. DS_SETFOREGROUND brings it to the front even though it has no owner window.
    dialog.style =
        DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | DS_SETFOREGROUND | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    dialog.caption = "tvVantix - Bluetooth Session Key Input";
    dialog.x = 0;
    dialog.y = 0;
    dialog.cx = 295;
    dialog.cy = 229;
    dialog.items = {
        item("BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON, 184, 208, 50, 14),
        item("BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON, 238, 208, 50, 14),
        item("EDIT", "", IDC_SESSION_KEY_EDIT, WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL, 14, 189, 267, 12),
        item("STATIC", "", IDC_TOKEN_PICTURE, SS_BITMAP | SS_CENTERIMAGE, 7, 13, 281, 158, IDB_TOKEN),
        item("BUTTON", "Please enter the session key displayed on your tvToken", IDC_SESSION_KEY_GROUP,
             BS_GROUPBOX, 7, 176, 281, 29),
    };
    return dialog;
}
} // namespace

void addTrayResources()
{
    // Both tables carry the same ids. WinMain sets the thread UI language to German or English
    // before any text is loaded. IDC_TVKW7RTRAY supplies the base of the window name.
    res::addStrings(MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT),
                    {
                        {IDS_APP_TITLE, "trevalk PC/SC KW7R Status"},
                        {IDC_TVKW7RTRAY, "TVKW7RTRAY"},
                        {IDS_NO_INFORMATION, "trevalk PC/SC KW7R Status - Keine Informationen"},
                        {IDS_TIP_NO_CARD, "trevalk PC/SC KW7R Status - Karte nicht vorhanden"},
                        {IDS_TIP_CARD_INSERTED, "trevalk PC/SC KW7R Status - Karte eingelegt"},
                        {IDS_TIP_CARD_IN_USE, "trevalk PC/SC KW7R Status - Karte in Benutzung"},
                        {IDS_TIP_SYSTEM_ERROR, "trevalk PC/SC KW7R Status \u2013 Systemfehler"},
                        {IDS_CARD_INSERTED, "Karte eingelegt"},
                        {IDS_CARD_IN_USE, "Karte in Benutzung"},
                        {IDS_MENU_EXIT, "Beenden"},
                        {IDS_MENU_INFO, "Info"},
                    });
    res::addStrings(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                    {
                        {IDS_APP_TITLE, "trevalk PC/SC KW7R Status"},
                        {IDC_TVKW7RTRAY, "TVKW7RTRAY"},
                        {IDS_NO_INFORMATION, "trevalk PC/SC KW7R Status - No information"},
                        {IDS_TIP_NO_CARD, "trevalk PC/SC KW7R Status - No card present"},
                        {IDS_TIP_CARD_INSERTED, "trevalk PC/SC KW7R Status - Card inserted"},
                        {IDS_TIP_CARD_IN_USE, "trevalk PC/SC KW7R Status - Card in use"},
                        {IDS_TIP_SYSTEM_ERROR, "trevalk PC/SC KW7R Status \u2013 System error"},
                        {IDS_CARD_INSERTED, "Card inserted"},
                        {IDS_CARD_IN_USE, "Card in use"},
                        {IDS_MENU_EXIT, "Exit"},
                        {IDS_MENU_INFO, "Info"},
                    });

    // The plain card is the application and window-class icon; the three marked cards differ only
    // in the colour of the mark.
    res::addIcon(IDI_TVKW7RTRAY, cardSizes(TrayImages::kNoMark));
    res::addIcon(IDI_TRAY_RED, cardSizes(0xD62828));
    res::addIcon(IDI_TRAY_GREEN, cardSizes(0x2A9D3F));
    res::addIcon(IDI_TRAY_BLUE, cardSizes(0x1F6FEB));
    res::addBitmap(IDB_TOKEN, TrayImages::token());

    // Alt+? and Alt+/ both send IDM_ABOUT. The id 109 is shared with a string, which is a resource
    // of another type.
    res::addAccelerators(IDA_TVKW7RTRAY, {{FALT, '?', IDM_ABOUT}, {FALT, '/', IDM_ABOUT}});

    res::addDialog(IDD_ABOUTBOX, infoDialog());
    res::addDialog(IDD_SESSION_KEY, sessionKeyDialog());
}

// The version strings sit in block 040904b0, the block ReadProductVersion queries, so the info
// dialog shows TREVALK_TRAY_VERSION as the tray version.
TREVALK_VERSION_RESOURCE(
    TREVALK_VERSION_STRING("040904b0", "CompanyName", "trevalk")
        TREVALK_VERSION_STRING("040904b0", "FileDescription", "trevalk PC/SC KW7R Status")
            TREVALK_VERSION_STRING("040904b0", "FileVersion", TREVALK_TRAY_VERSION)
                TREVALK_VERSION_STRING("040904b0", "InternalName", "tvPCSCKW7RTray")
                    TREVALK_VERSION_STRING("040904b0", "OriginalFilename", "tvPCSCKW7RTray.exe")
                        TREVALK_VERSION_STRING("040904b0", "ProductName", "trevalk PC/SC KW7R")
                            TREVALK_VERSION_STRING("040904b0", "ProductVersion", TREVALK_TRAY_VERSION))
