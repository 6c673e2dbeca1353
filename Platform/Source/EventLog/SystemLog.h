// The system log under the event-log stand-in: one record to syslog (facility
// LOG_DAEMON, with the process id) or, while a test has set one, to the
// recorder of eventlog_recorder.h. EventLogChannel writes through it, and so
// do the stand-ins that report a failure of their own.
#pragma once

#include <string>

namespace trevalk
{
namespace platform
{
namespace eventlog
{

/// Writes one record: identity (the event source), syslog priority
/// (LOG_ALERT to LOG_DEBUG), text. Records of all identities are written one
/// at a time. Throws nothing: a record that cannot be written is lost.
void writeRecord(const std::string& identity, int priority, const std::string& text) noexcept;

} // namespace eventlog
} // namespace platform
} // namespace trevalk
