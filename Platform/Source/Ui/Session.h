// The user's session and desktop, and the folder that holds the session's
// named objects.
#pragma once

#include <string>

namespace trevalk
{
namespace platform
{
namespace ui
{

/// $TREVALK_DESKTOP, else "Default".
std::string desktopName();
/// $TREVALK_SESSION_ID, else the kernel's session id of the process
/// (/proc/self/sessionid), else "0".
std::string sessionId();
/// The folder of the named objects of this user and session, made (owner
/// only) when missing: $TREVALK_OBJECTS_DIR, else $XDG_RUNTIME_DIR/trevalk,
/// else /tmp/trevalk-<uid>; then "session-<id>". Empty when it cannot be made.
std::string sessionFolder();

} // namespace ui
} // namespace platform
} // namespace trevalk
