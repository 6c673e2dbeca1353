// The probe served to other processes: a Unix-domain stream socket
// $TREVALK_UI_DIR/<pid>.sock with a line protocol (Platform/README.md).
#pragma once

#include <string>

namespace trevalk
{
namespace platform
{
namespace ui
{

/// Starts the server thread on the socket in folder; false when the socket
/// cannot be made (said on standard error).
bool startProbeServer(const std::string& folder);

/// Carries out one request line and returns the reply lines, the last one
/// "ok" or "error <reason>".
std::string probeRequest(const std::string& line);

} // namespace ui
} // namespace platform
} // namespace trevalk
