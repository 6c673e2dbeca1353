/*
 * Implements Poco's EventLogChannel on top of syslog. Every record goes through writeRecord, which
 * holds one process-wide lock while it calls either a recorder installed by setRecorder or
 * openlog, syslog and closelog. The channel's name becomes the syslog identity only when open
 * copies it into mOpenName, and log opens a closed channel on demand. The host and logfile
 * properties are stored and returned but take no part in writing.
 */
#include "Poco/EventLogChannel.h"

#include "SystemLog.h"
#include "eventlog_recorder.h"

#include <Poco/Exception.h>

#include <syslog.h>

#include <cerrno>
#include <mutex>

namespace Poco
{

const std::string EventLogChannel::PROP_NAME = "name";
const std::string EventLogChannel::PROP_HOST = "host";
const std::string EventLogChannel::PROP_LOGHOST = "loghost";
const std::string EventLogChannel::PROP_LOGFILE = "logfile";

namespace
{
// openlog keeps one identity per process: every record is written under this
// lock with openlog, syslog and closelog, so channels never mix identities.
std::mutex& syslogLock()
{
    static std::mutex lock;
    return lock;
}

trevalk::platform::eventlog::Recorder& recorder()
{
    // Default-constructed, the recorder is empty and tests false, so writeRecord falls through to
    // syslog until a test installs one.
    static trevalk::platform::eventlog::Recorder current;
    return current;
}

int syslogPriority(Message::Priority priority)
{
    switch (priority)
    {
    case Message::PRIO_FATAL:
        // Poco's fatal level has no syslog counterpart of that name, so it is raised to LOG_ALERT,
        // the highest this mapping uses.
        return LOG_ALERT;
    case Message::PRIO_CRITICAL:
        return LOG_CRIT;
    case Message::PRIO_ERROR:
        return LOG_ERR;
    case Message::PRIO_WARNING:
        return LOG_WARNING;
    case Message::PRIO_NOTICE:
        return LOG_NOTICE;
    case Message::PRIO_INFORMATION:
        return LOG_INFO;
    // Every other priority, such as debug or trace, becomes LOG_DEBUG.
    default:
        return LOG_DEBUG;
    }
}

std::string programName()
{
    // A GNU extension: the last path part of the name the program was started under.
    return program_invocation_short_name;
}
} // namespace

EventLogChannel::EventLogChannel() : mName(programName()), mOpen(false) {}

EventLogChannel::EventLogChannel(const std::string& name) : mName(name), mOpen(false) {}

EventLogChannel::EventLogChannel(const std::string& name, const std::string& host)
    : mName(name), mHost(host), mOpen(false)
{
}

EventLogChannel::~EventLogChannel() {}

void EventLogChannel::open()
{
    // The identity is fixed here, so setting PROP_NAME on an open channel changes nothing until
    // close and the next log.
    mOpenName = mName;
    mOpen = true;
}

void EventLogChannel::close()
{
    mOpen = false;
}

void EventLogChannel::log(const Message& msg)
{
    if (!mOpen)
        open();
    trevalk::platform::eventlog::writeRecord(mOpenName, syslogPriority(msg.getPriority()), msg.getText());
}

void EventLogChannel::setProperty(const std::string& name, const std::string& value)
{
    if (name == PROP_NAME)
        mName = value;
    else if (name == PROP_HOST || name == PROP_LOGHOST)
        mHost = value;
    else if (name == PROP_LOGFILE)
        mLogFile = value;
    else
        Channel::setProperty(name, value);
}

std::string EventLogChannel::getProperty(const std::string& name) const
{
    if (name == PROP_NAME)
        return mName;
    if (name == PROP_HOST || name == PROP_LOGHOST)
        return mHost;
    if (name == PROP_LOGFILE)
        return mLogFile;
    return Channel::getProperty(name);
}

} // namespace Poco

namespace trevalk
{
namespace platform
{
namespace eventlog
{

void writeRecord(const std::string& identity, int priority, const std::string& text) noexcept
{
    // The lock is held across the recorder call as well, so setRecorder cannot swap the recorder
    // in the middle of a record.
    std::lock_guard<std::mutex> guard(Poco::syslogLock());
    try
    {
        if (Poco::recorder())
        {
            Poco::recorder()(identity, priority, text);
            return;
        }
    }
    catch (...)
    {
        // A recorder that throws loses the record; nothing goes to syslog instead.
        return;
    }
    ::openlog(identity.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", text.c_str());
    ::closelog();
}

// Returns the recorder it replaced, so a test can put the old one back when it is done.
Recorder setRecorder(Recorder next)
{
    std::lock_guard<std::mutex> guard(Poco::syslogLock());
    Recorder previous = Poco::recorder();
    Poco::recorder() = std::move(next);
    return previous;
}

} // namespace eventlog
} // namespace platform
} // namespace trevalk
