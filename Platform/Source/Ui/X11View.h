// The X11 view of the model: dialogs as real windows, the tray icon in a
// freedesktop system tray (or a small window of its own), its tooltip and the
// popup menu; the user's keys and clicks go into the model as the probe's do.
#pragma once

namespace trevalk
{
namespace platform
{
namespace ui
{

/// Opens the display named by $DISPLAY and starts the view's thread; false
/// when the display cannot be opened.
bool startX11View();

} // namespace ui
} // namespace platform
} // namespace trevalk
