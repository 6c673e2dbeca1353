/*
 * Checks Poco's EventLogChannel as provided here, which sends each message as one syslog record.
 * While an EventLogRecords exists, it captures the records sent, in order, with identity, priority
 * and text; without one, records go to the system log. The channel name serves as the identity,
 * and a new name is only picked up when the channel opens again.
 */
#include "EventLogRecords.h"

#include <Poco/AutoPtr.h>
#include <Poco/EventLogChannel.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <syslog.h>

using trevalk::test::EventLogRecords;

TEST(EventLogChannelTest, EachMessageIsOneRecordAtTheMatchingSyslogPriority)
{
    EventLogRecords events;
    Poco::AutoPtr<Poco::EventLogChannel> channel(new Poco::EventLogChannel("trevalk.pcsc.KW7R"));
    const struct
    {
        Poco::Message::Priority priority;
        int syslogPriority;
    } cases[] = {
        {Poco::Message::PRIO_FATAL, LOG_ALERT},   {Poco::Message::PRIO_CRITICAL, LOG_CRIT},
        {Poco::Message::PRIO_ERROR, LOG_ERR},     {Poco::Message::PRIO_WARNING, LOG_WARNING},
        {Poco::Message::PRIO_NOTICE, LOG_NOTICE}, {Poco::Message::PRIO_INFORMATION, LOG_INFO},
        {Poco::Message::PRIO_DEBUG, LOG_DEBUG},   {Poco::Message::PRIO_TRACE, LOG_DEBUG},
    };
    for (const auto& c : cases)
        channel->log(Poco::Message("source", "text " + std::to_string(c.priority), c.priority));

    const auto records = events.records();
    // Records come back in sending order, so record i belongs to case i.
    ASSERT_EQ(8u, records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_EQ("trevalk.pcsc.KW7R", records[i].identity);
        EXPECT_EQ(cases[i].syslogPriority, records[i].priority) << i;
        EXPECT_EQ("text " + std::to_string(cases[i].priority), records[i].text);
    }
}

TEST(EventLogChannelTest, ANewSourceNameTakesEffectWhenTheChannelOpensAgain)
{
    EventLogRecords events;
    Poco::AutoPtr<Poco::EventLogChannel> channel(new Poco::EventLogChannel("first"));
    channel->log(Poco::Message("s", "one", Poco::Message::PRIO_ERROR));
    channel->setProperty("name", "second");
    EXPECT_EQ("second", channel->getProperty("name"));
    channel->log(Poco::Message("s", "two", Poco::Message::PRIO_ERROR));
    // Closing makes the next log open the channel again, now as "second"; the message logged
    // before the close still went out under "first".
    channel->close();
    channel->log(Poco::Message("s", "three", Poco::Message::PRIO_ERROR));

    const auto records = events.records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("first", records[0].identity);
    EXPECT_EQ("first", records[1].identity);
    EXPECT_EQ("second", records[2].identity);
    // Any property other than the name is refused with an exception.
    EXPECT_THROW(channel->setProperty("colour", "blue"), Poco::PropertyNotSupportedException);
}

TEST(EventLogChannelTest, WithoutARecorderMessagesGoToSyslogWithoutFailing)
{
    Poco::AutoPtr<Poco::EventLogChannel> channel(new Poco::EventLogChannel("trevalk-test"));
    // Nothing captures records here, so they reach syslog itself, and logging must not throw.
    EXPECT_NO_THROW(channel->log(Poco::Message("s", "syslog record from a test", Poco::Message::PRIO_DEBUG)));
}
