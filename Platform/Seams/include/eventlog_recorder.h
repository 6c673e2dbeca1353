// Test seam of the event-log stand-in: records go to a recorder in place of
// syslog while one is set.
#pragma once

#include <functional>
#include <string>

namespace trevalk
{
namespace platform
{
namespace eventlog
{

/// Receives one record: the identity (event source), the syslog priority
/// (LOG_ALERT to LOG_DEBUG) and the text.
typedef std::function<void(const std::string& identity, int priority, const std::string& text)> Recorder;

/// Sends every following record to recorder in place of syslog; an empty
/// recorder restores syslog. Returns the previous recorder. The recorder is
/// called on the logging thread, one record at a time.
Recorder setRecorder(Recorder recorder);

} // namespace eventlog
} // namespace platform
} // namespace trevalk
