// Test helper: collects the formatted log records of the process.
//
//   trevalk::test::LogCapture capture;            // level 8 for every logger
//   ... code under test ...
//   EXPECT_TRUE(capture.contains("sleeptime must be greater than 0"));
//   const std::vector<std::string> records = capture.records();
//   const std::vector<Poco::Timestamp> made = capture.timesOf("scan");
#pragma once

#include <trevalk/Logger.h>

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

/// An output that keeps every record it receives (one record per message:
/// the formatted line; a dump's record holds several lines) and when each
/// message was made.
class LogCaptureChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mRecords.push_back(msg.getText());
        mTimes.push_back(msg.getTime());
    }

    std::vector<std::string> records() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mRecords;
    }

    /// When the messages of the records that contain text were made, in order.
    std::vector<Poco::Timestamp> timesOf(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<Poco::Timestamp> times;
        for (std::size_t i = 0; i < mRecords.size(); ++i)
            if (mRecords[i].find(text) != std::string::npos)
                times.push_back(mTimes[i]);
        return times;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mRecords.clear();
        mTimes.clear();
    }

protected:
    ~LogCaptureChannel() override {}

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mRecords;
    std::vector<Poco::Timestamp> mTimes;
};

/// Adds a LogCaptureChannel for its scope and sets every logger to level
/// (8 by default); restores the previous root level at its end.
class LogCapture
{
public:
    explicit LogCapture(int level = 8)
        : mChannel(new LogCaptureChannel()), mPreviousLevel(Logger::getLogLevel())
    {
        Logger::addLogChannel(mChannel);
        Logger::setLogLevel(level);
    }

    ~LogCapture()
    {
        Logger::removeLogChannel(mChannel);
        Logger::setLogLevel(mPreviousLevel);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() const { return mChannel->records(); }

    /// The records that contain text, in the order they were written.
    std::vector<std::string> recordsWith(const std::string& text) const
    {
        std::vector<std::string> matching;
        for (const std::string& record : records())
            if (record.find(text) != std::string::npos)
                matching.push_back(record);
        return matching;
    }

    /// Whether any record contains text.
    bool contains(const std::string& text) const { return count(text) > 0; }

    /// The number of records that contain text.
    std::size_t count(const std::string& text) const { return recordsWith(text).size(); }

    /// When the messages of the records that contain text were made, in order
    /// (the writer's clock, not the moment a test saw the record).
    std::vector<Poco::Timestamp> timesOf(const std::string& text) const { return mChannel->timesOf(text); }

    void clear() { mChannel->clear(); }

private:
    Poco::AutoPtr<LogCaptureChannel> mChannel;
    int mPreviousLevel;
};

} // namespace test
} // namespace trevalk
