// The tray program's pictures, drawn in code: the smart card of the
// application and tray icons and the token of the session-key dialog.
#pragma once

#include "uiresource.h"

#include <cstdint>

namespace TrayImages
{

/// No coloured mark on the card (the application icon).
constexpr std::uint32_t kNoMark = 0;

/// A smart card (white card, gold contact chip, dark outline) of size by size
/// pixels on a transparent background, with a round mark of the colour
/// (0xRRGGBB) at its lower right unless mark is kNoMark.
trevalk::platform::resources::Image card(int size, std::uint32_t mark);

/// The token of 256 by 256 pixels on white: a dark body with a display that
/// shows six digits, and a button.
trevalk::platform::resources::Image token();

} // namespace TrayImages
