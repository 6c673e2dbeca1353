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
/// X11 view (with $DISPLAY; without it, says once on standard error that the
/// program runs on the model alone). Called when the first window is made.
void ensureView();

} // namespace ui
} // namespace platform
} // namespace trevalk
