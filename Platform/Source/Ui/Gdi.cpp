// Brushes, device contexts and deleting GDI objects.
#include "UiModel.h"

using namespace trevalk::platform::ui;

namespace
{
// The returned pointer points into gdiObjects and stays valid only while that entry exists;
// callers hold the model lock. A handle of another kind gives null, so a brush passed as a device
// context fails.
GdiObject* findObject(HGDIOBJ object, GdiKind kind)
{
    Model& model = Model::instance();
    auto it = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(object));
    if (it == model.gdiObjects.end() || it->second.kind != kind)
        return nullptr;
    return &it->second;
}
} // namespace

HBRUSH CreateSolidBrush(COLORREF color)
{
    GdiObject brush;
    brush.kind = GdiKind::Brush;
    // The top byte is cleared, keeping only the red, green and blue bytes.
    brush.color = color & 0x00FFFFFF;
    return static_cast<HBRUSH>(newGdiObject(brush));
}

BOOL DeleteObject(HGDIOBJ object)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    auto it = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(object));
    // Only brushes and bitmaps can be deleted; device contexts, icons and unknown handles return
    // FALSE and stay.
    if (it == model.gdiObjects.end() ||
        (it->second.kind != GdiKind::Brush && it->second.kind != GdiKind::Bitmap))
        return FALSE;
    model.gdiObjects.erase(it);
    return TRUE;
}

COLORREF SetTextColor(HDC dc, COLORREF color)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    GdiObject* context = findObject(dc, GdiKind::DeviceContext);
    // A handle that is not a device context returns CLR_INVALID and changes nothing.
    if (context == nullptr)
        return CLR_INVALID;
    const COLORREF previous = context->textColor;
    context->textColor = color & 0x00FFFFFF;
    return previous;
}

int SetBkMode(HDC dc, int mode)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    GdiObject* context = findObject(dc, GdiKind::DeviceContext);
    // A mode other than TRANSPARENT or OPAQUE returns 0 and leaves the mode unchanged.
    if (context == nullptr || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    const int previous = context->backgroundMode;
    context->backgroundMode = mode;
    return previous;
}
