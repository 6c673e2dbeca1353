// The event-log output.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/EventLogChannel.h>
#include <Poco/Message.h>

namespace trevalk
{

/// Writes each message to the system's event log with the message's source
/// (the logger's name) as the event source: for every message it sets the
/// owned EventLogChannel's "name", closes it and passes the message, which
/// opens it again under the new name. open and close do nothing. A message
/// the event log refuses is dropped; log never throws. Calls must not
/// overlap (the log manager's splitter runs outputs one at a time).
class SystemLogChannel : public Poco::Channel
{
public:
    SystemLogChannel();

    void open() override;
    void close() override;
    void log(const Poco::Message& msg) override;

protected:
    ~SystemLogChannel() override;

private:
    Poco::AutoPtr<Poco::EventLogChannel> mEventLog;
};

} // namespace trevalk
