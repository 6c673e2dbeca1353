#include "Foundation/LogSplitterChannel.h"

#include <algorithm>

namespace trevalk
{

namespace
{
// Set while this thread passes a message to the outputs.
thread_local bool tDispatching = false;
} // namespace

LogSplitterChannel::LogSplitterChannel() {}

LogSplitterChannel::~LogSplitterChannel() {}

void LogSplitterChannel::log(const Poco::Message& msg)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (tDispatching)
        return;
    tDispatching = true;
    // A copy, so that an output may remove itself while it writes.
    std::vector<Poco::AutoPtr<Poco::Channel>> channels(mChannels);
    for (auto& channel : channels)
    {
        try
        {
            channel->log(msg);
        }
        catch (...)
        {
            // The message is lost for this output only.
        }
    }
    tDispatching = false;
}

void LogSplitterChannel::addChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    if (channel.isNull())
        return;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mChannels.push_back(channel);
}

void LogSplitterChannel::removeChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mChannels.erase(std::remove(mChannels.begin(), mChannels.end(), channel), mChannels.end());
}

void LogSplitterChannel::removeAllChannels()
{
    std::vector<Poco::AutoPtr<Poco::Channel>> released;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        released.swap(mChannels);
    }
    // The outputs are released outside the lock: a closing output may log.
}

std::size_t LogSplitterChannel::count() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mChannels.size();
}

} // namespace trevalk
