/*
 * Stores the display view's start function in an atomic that is set before main(). The first
 * ensureView call starts the probe server when TREVALK_UI_DIR is non-empty, then the display view
 * when DISPLAY is set and a starter exists. A missing display, a missing view or a failed start is
 * reported on standard error, and the program goes on with the model alone.
 */
#include "UiView.h"

#include "ProbeServer.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Constant-initialised, so a starter set by another unit's static object
// before main() is never overwritten.
std::atomic<DisplayViewStarter> gDisplayViewStarter{nullptr};
} // namespace

void setDisplayViewStarter(DisplayViewStarter starter)
{
    gDisplayViewStarter.store(starter);
}

void ensureView()
{
    // Concurrent callers wait for the first call to finish; every later call does nothing, even
    // when the first found no display.
    static std::once_flag once;
    std::call_once(
        once,
        []
        {
            const char* folder = std::getenv("TREVALK_UI_DIR");
            // An empty value counts as unset. The probe server starts whether or not a display
            // exists.
            if (folder != nullptr && folder[0] != '\0')
                startProbeServer(folder);
            const char* display = std::getenv("DISPLAY");
            if (display == nullptr || display[0] == '\0')
            {
                std::fputs("trevalk ui: no display (DISPLAY is not set); windows and the tray icon exist in "
                           "the model only\n",
                           stderr);
                return;
            }
            // Read only here, so any starter registered before the first window is made is used.
            const DisplayViewStarter start = gDisplayViewStarter.load();
            if (start == nullptr)
            {
                std::fprintf(
                    stderr,
                    "trevalk ui: this program has no display view (DISPLAY is %s); windows and the tray icon "
                    "exist in the model only\n",
                    display);
                return;
            }
            if (!start())
                std::fprintf(
                    stderr,
                    "trevalk ui: cannot open display %s; windows and the tray icon exist in the model only\n",
                    display);
        });
}

} // namespace ui
} // namespace platform
} // namespace trevalk
