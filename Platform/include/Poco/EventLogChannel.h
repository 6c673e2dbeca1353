// The event-log stand-in, under the name and interface of Poco's Windows
// channel: each message becomes one syslog record (facility daemon) whose
// identity is the channel's event source name.
#pragma once

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <string>

namespace Poco
{

/// Writes each message to syslog: identity = the "name" property (the event
/// source), priority = the message's (fatal LOG_ALERT, critical LOG_CRIT,
/// error LOG_ERR, warning LOG_WARNING, notice LOG_NOTICE, information
/// LOG_INFO, debug and trace LOG_DEBUG), text = the message's text. log opens
/// the channel when it is closed; a change of "name" takes effect at the next
/// open. Never throws from log. Calls on one channel must not overlap; two
/// channels may log at the same time.
class EventLogChannel : public Channel
{
public:
    static const std::string PROP_NAME;
    static const std::string PROP_HOST;
    static const std::string PROP_LOGHOST;
    static const std::string PROP_LOGFILE;

    /// Event source: the program's name.
    EventLogChannel();
    explicit EventLogChannel(const std::string& name);
    /// host (a remote machine's event log) is stored and not used.
    EventLogChannel(const std::string& name, const std::string& host);

    void open() override;
    void close() override;
    void log(const Message& msg) override;
    /// "name", "host"/"loghost" and "logfile"; other names throw Poco's
    /// PropertyNotSupportedException.
    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

protected:
    ~EventLogChannel() override;

private:
    std::string mName;
    std::string mHost;
    std::string mLogFile;
    std::string mOpenName;
    bool mOpen;
};

} // namespace Poco
