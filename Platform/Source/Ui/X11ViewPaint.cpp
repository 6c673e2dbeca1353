// The X11 view: drawing of dialogs, controls, tray icons, the menu and the tooltip.
#include "X11ViewWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ui
{
namespace x11
{

namespace
{
// The colours of the controls' frames and texts.
const COLORREF kBlack = RGB(0, 0, 0);
const COLORREF kControlGrey = RGB(160, 160, 160);
const COLORREF kFocusBlue = RGB(0, 120, 215);

/// A rectangle as its left, top, width and height.
struct Box
{
    int x, y, w, h;
};

// Width and height are right minus left and bottom minus top: {10, 20, 110, 45} gives x 10, y 20,
// w 100, h 25.
Box boxOf(const RECT& rect)
{
    return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}
} // namespace

// Only two channel orders are handled. A red mask of 0xFF0000 gives RGB order; any other mask is
// packed as BGR. Example: RGB(0, 120, 215) with the 0xFF0000 mask gives 0x0078D7.
unsigned long View::pixel(COLORREF color) const
{
    const unsigned long r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
    if (visual_->red_mask == 0xFF0000)
        return (r << 16) | (g << 8) | b;
    return (b << 16) | (g << 8) | r;
}

// Blends an ARGB pixel over the background colour by its alpha. Example: 0x80FF0000 over white
// gives a = 128, red (255*128 + 255*127)/255 = 255, green (0 + 255*127)/255 = 127, so the result
// is RGB(255, 127, 127).
unsigned long View::pixelOfArgb(std::uint32_t argb, COLORREF background) const
{
    const unsigned a = argb >> 24;
    auto mix = [a](unsigned front, unsigned back) { return (front * a + back * (255 - a)) / 255; };
    const COLORREF mixed =
        RGB(mix((argb >> 16) & 0xFF, GetRValue(background)), mix((argb >> 8) & 0xFF, GetGValue(background)),
            mix(argb & 0xFF, GetBValue(background)));
    return pixel(mixed);
}

// Assumes a fixed-width font: the number of code points times the widest glyph, at least 1. With
// no font, it counts 6 pixels per byte.
int View::textWidth(const std::string& text) const
{
    if (font_ == nullptr)
        return static_cast<int>(text.size()) * 6;
    return static_cast<int>(codePoints(text).size()) * std::max<int>(1, font_->max_bounds.width);
}

void View::drawText(Drawable target, int x, int y, const std::string& text, COLORREF color)
{
    // gc_ is shared by all drawing, so the foreground colour is set again on every call.
    XSetForeground(display_, gc_, pixel(color));
    const auto points = codePoints(text);
    // With the ISO 10646 font, each code point becomes a big-endian XChar2b. Code points above
    // 0xFFFF print as '?'.
    if (wideFont_)
    {
        std::vector<XChar2b> chars;
        for (unsigned cp : points)
        {
            if (cp > 0xFFFF)
                cp = '?';
            chars.push_back(
                XChar2b{static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp & 0xFF)});
        }
        XDrawString16(display_, target, gc_, x, y, chars.data(), static_cast<int>(chars.size()));
        return;
    }
    std::string latin;
    // With a Latin-1 font, U+2013 becomes '-' and any other code point above 0xFF becomes '?'.
    for (unsigned cp : points)
        latin += cp == 0x2013 ? '-' : (cp > 0xFF ? '?' : static_cast<char>(cp));
    XDrawString(display_, target, gc_, x, y, latin.data(), static_cast<int>(latin.size()));
}

void View::fill(Drawable target, int x, int y, int w, int h, COLORREF color)
{
    XSetForeground(display_, gc_, pixel(color));
    // Sizes are clamped to at least 1, so a zero or negative size never reaches X as a huge
    // unsigned value.
    XFillRectangle(display_, target, gc_, x, y, static_cast<unsigned>(std::max(w, 1)),
                   static_cast<unsigned>(std::max(h, 1)));
}

void View::frame(Drawable target, int x, int y, int w, int h, COLORREF color)
{
    XSetForeground(display_, gc_, pixel(color));
    // XDrawRectangle covers width+1 by height+1 pixels, so passing w-1 and h-1 keeps the outline
    // inside the w by h box.
    XDrawRectangle(display_, target, gc_, x, y, static_cast<unsigned>(std::max(w - 1, 0)),
                   static_cast<unsigned>(std::max(h - 1, 0)));
}

// Draws an image of the resources into the box: natural size, centred,
// cut at the box (a bitmap), or the icon size that fits best, scaled.
void View::drawImage(Drawable target, const resources::Image& image, int x, int y, int w, int h, int drawW,
                     int drawH, COLORREF background)
{
    // Nothing is drawn for an empty image or an empty draw size.
    if (image.width <= 0 || image.height <= 0 || drawW <= 0 || drawH <= 0)
        return;
    // Four bytes per pixel match the 32-bit bitmap pad given to XCreateImage. XDestroyImage frees
    // this buffer along with the image.
    char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(drawW) * drawH * 4));
    if (data == nullptr)
        return;
    XImage* picture = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, data,
                                   static_cast<unsigned>(drawW), static_cast<unsigned>(drawH), 32, 0);
    if (picture == nullptr)
    {
        std::free(data);
        return;
    }
    for (int row = 0; row < drawH; ++row)
        for (int column = 0; column < drawW; ++column)
        {
            // Nearest-neighbour sampling: each target pixel reads the source pixel at the same
            // proportional position. Example: a 32-wide image drawn 16 wide reads source column
            // 2*column.
            const int sx = column * image.width / drawW;
            const int sy = row * image.height / drawH;
            XPutPixel(picture, column, row,
                      pixelOfArgb(image.pixels[static_cast<std::size_t>(sy) * image.width + sx], background));
        }
    // Centring uses the box, so an image drawn larger than the box starts left of or above it.
    const int left = x + (w - drawW) / 2;
    const int top = y + (h - drawH) / 2;
    XPutImage(display_, target, gc_, picture, 0, 0, left, top, static_cast<unsigned>(drawW),
              static_cast<unsigned>(drawH));
    XDestroyImage(picture);
}

// Picks the icon size whose width is closest to the box's shorter side, with ties keeping the
// earlier size, and scales it to a square of that side. Example: sizes 16, 32 and 48 in a 40x24
// box give want 24. 16 and 32 are both 8 away, so 16 is kept and drawn at 24x24.
void View::drawIcon(Drawable target, WORD iconId, int x, int y, int w, int h, COLORREF background)
{
    const auto* sizes = findIcon(iconId);
    if (sizes == nullptr || sizes->empty())
        return;
    const int want = std::min(w, h);
    const resources::Image* best = &sizes->front();
    for (const auto& size : *sizes)
        if (std::abs(size.width - want) < std::abs(best->width - want))
            best = &size;
    drawImage(target, *best, x, y, w, h, want, want, background);
}

// Buttons are split by BS_TYPEMASK: a group box gets a frame, and every other button type is drawn
// as a push button. Statics are split by SS_TYPEMASK into pictures and labels. Other kinds are not
// drawn.
void View::drawControl(Window target, const ControlView& control)
{
    switch (control.kind)
    {
    case WindowKind::Button:
        if ((control.style & BS_TYPEMASK) == BS_GROUPBOX)
            return drawGroupBox(target, control);
        return drawPushButton(target, control);
    case WindowKind::Edit:
        return drawEdit(target, control);
    case WindowKind::Static:
    {
        const DWORD type = control.style & SS_TYPEMASK;
        if (type == SS_BITMAP || type == SS_ICON)
            return drawPicture(target, control);
        return drawLabel(target, control);
    }
    default:
        return;
    }
}

void View::drawGroupBox(Window target, const ControlView& control)
{
    // The frame starts half a line down so its top edge runs through the caption. The caption's
    // background is then filled over the frame, 6 pixels in.
    const auto [x, y, w, h] = boxOf(control.rect);
    const int top = y + lineHeight() / 2;
    frame(target, x, top, w, h - lineHeight() / 2, kControlGrey);
    fill(target, x + 6, y, textWidth(control.text) + 4, lineHeight(), control.background);
    drawText(target, x + 8, y + ascent(), control.text, control.textColor);
}

void View::drawPushButton(Window target, const ControlView& control)
{
    const auto [x, y, w, h] = boxOf(control.rect);
    fill(target, x, y, w, h, RGB(225, 225, 225));
    // A BS_DEFPUSHBUTTON gets a two-pixel blue frame; other buttons get one grey pixel.
    const bool isDefault = (control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    frame(target, x, y, w, h, isDefault ? kFocusBlue : kControlGrey);
    if (isDefault)
        frame(target, x + 1, y + 1, w - 2, h - 2, kFocusBlue);
    drawText(target, x + (w - textWidth(control.text)) / 2, y + (h - lineHeight()) / 2 + ascent(),
             control.text, kBlack);
}

void View::drawEdit(Window target, const ControlView& control)
{
    const auto [x, y, w, h] = boxOf(control.rect);
    fill(target, x, y, w, h, RGB(255, 255, 255));
    frame(target, x, y, w, h, control.focused ? kFocusBlue : kControlGrey);
    std::string shown = control.text;
    // A password shows one '*' per code point.
    if (control.style & ES_PASSWORD)
        shown.assign(codePoints(control.text).size(), '*');
    // Automatic horizontal scrolling: the end of the text stays in view.
    while (!shown.empty() && textWidth(shown) > w - 8)
        shown.erase(0, 1);
    int left = x + 4;
    if (control.style & ES_CENTER)
        left = x + (w - textWidth(shown)) / 2;
    const int baseline = y + (h - lineHeight()) / 2 + ascent();
    drawText(target, left, baseline, shown, kBlack);
    if (!control.focused)
        return;
    // The caret is a vertical line just after the visible text, drawn only in the focused edit.
    const int caret = left + textWidth(shown);
    XSetForeground(display_, gc_, pixel(kBlack));
    XDrawLine(display_, target, gc_, caret, baseline - ascent(), caret, baseline + 2);
}

void View::drawPicture(Window target, const ControlView& control)
{
    const auto [x, y, w, h] = boxOf(control.rect);
    const COLORREF background = control.background;
    // With transparentText the background is not filled, so the dialog's fill shows through.
    if (!control.transparentText)
        fill(target, x, y, w, h, background);
    if (control.imageId == 0)
        return;
    if (control.imageIsIcon)
    {
        drawIcon(target, control.imageId, x, y, w, h, background);
        return;
    }
    const auto* bitmap = findBitmap(control.imageId);
    // A bitmap no larger than the box is drawn at its own size and centred. Along any side where
    // it is larger, drawImage samples it down to the box's size.
    if (bitmap != nullptr)
        drawImage(target, *bitmap, x, y, w, h, std::min(bitmap->width, w), std::min(bitmap->height, h),
                  background);
}

void View::drawLabel(Window target, const ControlView& control)
{
    const auto [x, y, w, h] = boxOf(control.rect);
    if (!control.transparentText)
        fill(target, x, y, w, h, control.background);
    const DWORD type = control.style & SS_TYPEMASK;
    int left = x;
    // SS_CENTER and SS_RIGHT place one line horizontally; every other type starts at the left
    // edge. The text always sits at the top of the box.
    if (type == SS_CENTER)
        left = x + (w - textWidth(control.text)) / 2;
    else if (type == SS_RIGHT)
        left = x + w - textWidth(control.text);
    drawText(target, left, y + ascent(), control.text, control.textColor);
}

void View::drawDialog(const DialogView& dialog, Window target)
{
    const Box box = boxOf(dialog.rect);
    // The dialog fills from 0,0 to its own width and height, and its controls' rectangles are used
    // as window coordinates. Later controls paint over earlier ones.
    fill(target, 0, 0, box.w, box.h, dialog.background);
    for (const auto& control : dialog.controls)
        drawControl(target, control);
}

void View::drawTray(const TrayView& icon, Window target)
{
    XWindowAttributes attributes;
    // The size is read from the server, so the icon fills whatever size the tray window has now.
    XGetWindowAttributes(display_, target, &attributes);
    fill(target, 0, 0, attributes.width, attributes.height, RGB(64, 64, 64));
    drawIcon(target, icon.iconId, 0, 0, attributes.width, attributes.height, RGB(64, 64, 64));
}

// Draws menuWindow_ from snapshot_.menu inside a grey frame. Rows are kMenuItemHeight tall and
// start 2 pixels down, as menuEvent expects. Separators are a 1-pixel line, and the hot item is
// highlighted unless it is disabled.
void View::drawMenu()
{
    if (menuWindow_ == 0)
        return;
    fill(menuWindow_, 0, 0, kMenuWidth, menuHeight(), RGB(242, 242, 242));
    frame(menuWindow_, 0, 0, kMenuWidth, menuHeight(), RGB(128, 128, 128));
    int y = 2;
    for (std::size_t i = 0; i < snapshot_.menu.items.size(); ++i, y += kMenuItemHeight)
    {
        const auto& item = snapshot_.menu.items[i];
        if (item.flags & MF_SEPARATOR)
        {
            fill(menuWindow_, 4, y + kMenuItemHeight / 2, kMenuWidth - 8, 1, RGB(190, 190, 190));
            continue;
        }
        const bool disabled = (item.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        if (static_cast<int>(i) == hotItem_ && !disabled)
            fill(menuWindow_, 2, y, kMenuWidth - 4, kMenuItemHeight, RGB(0, 120, 215));
        drawText(menuWindow_, 12, y + (kMenuItemHeight - lineHeight()) / 2 + ascent(), item.text,
                 disabled ? RGB(150, 150, 150)
                          : (static_cast<int>(i) == hotItem_ ? RGB(255, 255, 255) : RGB(0, 0, 0)));
    }
}

void View::drawTip()
{
    if (tipWindow_ == 0)
        return;
    // The size is computed from tipText_ on each draw: 5 pixels of padding left and right, 3 above
    // and below.
    const int w = textWidth(tipText_) + 10, h = lineHeight() + 6;
    fill(tipWindow_, 0, 0, w, h, RGB(255, 255, 225));
    frame(tipWindow_, 0, 0, w, h, RGB(0, 0, 0));
    drawText(tipWindow_, 5, 3 + ascent(), tipText_, RGB(0, 0, 0));
}

} // namespace x11
} // namespace ui
} // namespace platform
} // namespace trevalk
