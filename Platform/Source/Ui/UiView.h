// The view of the model: the X11 view when there is a display, and the probe
// server when $TREVALK_UI_DIR names a folder.
#pragma once

namespace trevalk
{
namespace platform
{
namespace ui
{

/// Starts, once per process, the probe server (with $TREVALK_UI_DIR) and the
/// display view (with $DISPLAY, when the program links one; otherwise says
/// once on standard error that the program runs on the model alone). Called
/// when the first window is made.
void ensureView();

/// Opens the display and starts a view's thread; false when the display
/// cannot be opened.
typedef bool (*DisplayViewStarter)();

/// Names the view that ensureView starts when $DISPLAY is set. The view's
/// library calls it before main() (library trevalk_ui_x11, linked only by
/// programs with real windows); programs without one run on the model alone.
void setDisplayViewStarter(DisplayViewStarter starter);

} // namespace ui
} // namespace platform
} // namespace trevalk
