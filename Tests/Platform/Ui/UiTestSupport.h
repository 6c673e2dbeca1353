// Resources and helpers for the tests of the user-interface model: a dialog
// with an edit control, OK and Cancel, a picture and a group box; strings in
// German and English; icons and a bitmap.
#pragma once

#include "WaitFor.h"
#include "uiprobe.h"
#include "uiresource.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace uitest
{

namespace res = trevalk::platform::resources;

const WORD kKeyDialog = 901;
const WORD kInfoDialog = 902;
const int kEdit = 2001;
const int kPicture = 145;
const WORD kIcon = 132;
const WORD kBitmap = 156;

inline res::Image solidImage(int width, int height, std::uint32_t argb)
{
    return res::Image{width, height,
                      std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, argb)};
}

inline void addTestResources()
{
    res::addStrings(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                    {{141, "Exit"}, {142, "Info"}, {124, "Status \xE2\x80\x93 System error"}});
    res::addStrings(0x0407, {{141, "Beenden"}, {142, "Info"}});
    res::addIcon(kIcon, {solidImage(16, 16, 0xFF2060C0), solidImage(32, 32, 0xFF2060C0)});
    res::addBitmap(kBitmap, solidImage(64, 64, 0xFF808080));
    res::addAccelerators(109, {{FALT, '?', 104}, {FALT, '/', 104}, {FVIRTKEY | FCONTROL, 'Q', 105}});
    res::Dialog key;
    key.style =
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_SETFOREGROUND;
    key.caption = "Session Key Input";
    key.cx = 295;
    key.cy = 229;
    key.items = {
        {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON, 184, 208, 50, 14, 0},
        {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON, 238, 208, 50, 14, 0},
        {"EDIT", "", kEdit, ES_CENTER | ES_AUTOHSCROLL | WS_TABSTOP, 14, 189, 267, 12, 0},
        {"STATIC", "", kPicture, SS_BITMAP | SS_CENTERIMAGE, 7, 13, 281, 158, kBitmap},
        {"BUTTON", "Please enter the session key", 1001, BS_GROUPBOX, 7, 176, 281, 29, 0},
    };
    res::addDialog(kKeyDialog, key);
    res::Dialog info;
    info.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    info.caption = "Info";
    info.cx = 254;
    info.cy = 71;
    info.items = {
        {"STATIC", "", IDC_STATIC, SS_ICON, 17, 9, 20, 20, kIcon},
        {"STATIC", "V ?.?.?.?", 147, SS_LEFT, 124, 10, 60, 8, 0},
        {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 184, 10, 54, 16, 0},
    };
    res::addDialog(kInfoDialog, info);
}

/// Runs the model without a display (the X11 view is not started).
class ModelOnly : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::unsetenv("DISPLAY");
        ::unsetenv("TREVALK_UI_DIR");
        addTestResources();
    }
};

/// Waits for the visible dialog with the caption.
inline trevalk::platform::probe::WindowInfo waitForDialog(const std::string& caption)
{
    auto found = trevalk::platform::probe::waitForWindow(caption, 10000);
    EXPECT_TRUE(found.has_value()) << "no dialog \"" << caption << "\"";
    return found.value_or(trevalk::platform::probe::WindowInfo{});
}

using trevalk::test::waitFor;

/// The time-out of the user-interface tests' bounded waits.
constexpr std::chrono::milliseconds kWait(10000);

} // namespace uitest
