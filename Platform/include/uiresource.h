// How a program declares its resources: string tables per language, icons,
// bitmaps, accelerator tables and dialog templates, held as data in the
// program's own resource unit, and its version resource, which is written
// into the linked file so that GetFileVersionInfoA can read it from another
// process.
//
// A resource unit registers everything from a function that a static
// Registration object runs before main():
//
//     namespace res = trevalk::platform::resources;
//     void addTrayResources()
//     {
//         res::addStrings(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), {{103, "Title"}, {141, "Exit"}});
//         res::addIcon(132, {res::Image{16, 16, pixels16}, res::Image{32, 32, pixels32}});
//         res::addAccelerators(109, {{FALT, '?', 104}});
//         res::addDialog(103, res::Dialog{...});
//     }
//     const res::Registration registration(&addTrayResources);
//     TREVALK_VERSION_RESOURCE(TREVALK_VERSION_STRING("040904b0", "ProductVersion", "1.0.0.1")
//                              TREVALK_VERSION_STRING("040904b0", "FileVersion", "1.0.0.1"))
//
// Adding a resource with an id that exists replaces it. The calls may be made
// from any thread; resources are read by LoadStringA, LoadIconA, LoadImageA,
// LoadAcceleratorsA and DialogBoxParamA.
#pragma once

#include "winnls.h"
#include "winuser.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace resources
{

/// Pixels in rows from the top, each 0xAARRGGBB (alpha 0 is transparent).
struct Image
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

/// One control of a dialog template, in dialog units (a quarter of the
/// font's average character width across, an eighth of its height down).
struct DialogItem
{
    std::string className; ///< "BUTTON", "EDIT" or "STATIC"
    std::string text;      ///< the control's text (for a group box its label)
    int id = IDC_STATIC;
    DWORD style = 0; ///< WS_*, BS_*, ES_*, SS_*; WS_CHILD and WS_VISIBLE are added
    short x = 0;
    short y = 0;
    short cx = 0;
    short cy = 0;
    WORD imageId = 0; ///< SS_ICON: the icon, SS_BITMAP: the bitmap shown from the start (0: none)
};

/// A dialog template: the controls in tab order.
struct Dialog
{
    DWORD style = 0; ///< WS_*, DS_* (DS_CENTER centres it on the screen)
    std::string caption;
    short x = 0;
    short y = 0;
    short cx = 0;
    short cy = 0;
    std::string fontName = "MS Shell Dlg";
    WORD pointSize = 8;
    std::vector<DialogItem> items;
};

/// Adds strings (UTF-8) to the table of the language (MAKELANGID(LANG_GERMAN,
/// SUBLANG_GERMAN), ...; the primary language picks the table).
void addStrings(LANGID language, std::initializer_list<std::pair<UINT, const char*>> strings);
/// Adds an icon in one or more sizes; the view picks the size that fits.
void addIcon(WORD id, std::vector<Image> sizes);
/// Adds a bitmap (alpha is not used: bitmaps are opaque).
void addBitmap(WORD id, Image image);
void addAccelerators(WORD id, std::vector<ACCEL> entries);
void addDialog(WORD id, Dialog dialog);

/// Runs a registration function once, when the object is made (a static
/// object of the resource unit: before main()).
class Registration
{
public:
    explicit Registration(void (*registerResources)());
};

} // namespace resources
} // namespace platform
} // namespace trevalk

/// One string value of a version resource: block is the language and code page
/// in eight hexadecimal digits ("040904b0"), name the value's name.
#define TREVALK_VERSION_STRING(block, name, value) "\\StringFileInfo\\" block "\\" name "\0" value "\0"

/// Writes the version resource into the file being linked (an ELF section
/// "trevalk_version" that GetFileVersionInfoA reads from the file). Use it
/// once per program or library, at namespace scope, with one or more
/// TREVALK_VERSION_STRING entries.
#define TREVALK_VERSION_RESOURCE(entries)                                                                    \
    extern "C" __attribute__((used, section("trevalk_version"), visibility("hidden")))                       \
    const char trevalkVersionResource[] = "TREVALK-VERSION\0" entries "\0";
