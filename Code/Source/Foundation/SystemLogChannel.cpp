/*
 * Forwards each message to the owned event-log channel under the message's source name, and
 * swallows any exception from it.
 */
#include "Foundation/SystemLogChannel.h"

namespace trevalk
{

// The placeholder name is replaced by the message source before each message is written.
SystemLogChannel::SystemLogChannel() : mEventLog(new Poco::EventLogChannel("name")) {}

SystemLogChannel::~SystemLogChannel() {}

void SystemLogChannel::open() {}

void SystemLogChannel::close() {}

void SystemLogChannel::log(const Poco::Message& msg)
{
    try
    {
        mEventLog->setProperty(Poco::EventLogChannel::PROP_NAME, msg.getSource());
        mEventLog->close();
        mEventLog->log(msg);
    }
    catch (...)
    {
        // The message is lost for this output only.
    }
}

} // namespace trevalk
