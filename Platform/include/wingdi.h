// The GDI calls that dialog procedures use: solid brushes, the text colour and
// background mode of a device context, and deleting GDI objects.
#pragma once

#include "windef_ui.h"

#define RGB(r, g, b)                                                                                         \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) |           \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (static_cast<BYTE>(rgb))
#define GetGValue(rgb) (static_cast<BYTE>(static_cast<WORD>(rgb) >> 8))
#define GetBValue(rgb) (static_cast<BYTE>((rgb) >> 16))

#define CLR_INVALID 0xFFFFFFFFu

#define TRANSPARENT 1
#define OPAQUE 2

/// A new solid brush of the colour; NULL when no more GDI objects can be made.
/// Release it with DeleteObject.
HBRUSH CreateSolidBrush(COLORREF color);
/// Deletes a brush or a bitmap (from CreateSolidBrush, LoadImageA). FALSE for
/// NULL, for a handle that is not a GDI object, and for a deleted one.
BOOL DeleteObject(HGDIOBJ object);
/// Sets the text colour of a device context that a WM_CTLCOLOR* message
/// handed over; returns the previous colour, CLR_INVALID for a bad context.
COLORREF SetTextColor(HDC dc, COLORREF color);
/// Sets TRANSPARENT or OPAQUE text background; returns the previous mode, 0
/// for a bad context or mode.
int SetBkMode(HDC dc, int mode);
