// Test helper: collects the event-log records of the process (identity,
// syslog priority, text) in place of syslog for its scope.
//
//   trevalk::test::EventLogRecords events;
//   ... code under test ...
//   EXPECT_EQ(1u, events.count("trevalk.Logger", LOG_INFO, "logging configured"));
#pragma once

#include "eventlog_recorder.h"

#include <syslog.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

class EventLogRecords
{
public:
    struct Record
    {
        std::string identity;
        int priority;
        std::string text;
    };

    EventLogRecords()
    {
        mPrevious = platform::eventlog::setRecorder(
            [this](const std::string& identity, int priority, const std::string& text)
            {
                std::lock_guard<std::mutex> guard(mMutex);
                mRecords.push_back(Record{identity, priority, text});
            });
    }
    ~EventLogRecords() { platform::eventlog::setRecorder(mPrevious); }
    EventLogRecords(const EventLogRecords&) = delete;
    EventLogRecords& operator=(const EventLogRecords&) = delete;

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mRecords;
    }

    /// Records of this identity and priority whose text contains text.
    std::size_t count(const std::string& identity, int priority, const std::string& text) const
    {
        const std::vector<Record> all = records();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
                                                      [&](const Record& r) {
                                                          return r.identity == identity &&
                                                                 r.priority == priority &&
                                                                 r.text.find(text) != std::string::npos;
                                                      }));
    }

    /// Records whose text contains text.
    std::size_t count(const std::string& text) const
    {
        const std::vector<Record> all = records();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const Record& r) { return r.text.find(text) != std::string::npos; }));
    }

private:
    mutable std::mutex mMutex;
    std::vector<Record> mRecords;
    platform::eventlog::Recorder mPrevious;
};

} // namespace test
} // namespace trevalk
