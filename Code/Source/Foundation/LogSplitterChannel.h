// The log manager's set of outputs.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <mutex>
#include <vector>

namespace trevalk
{

/// Passes each message to every output in the order they were added, under
/// one lock, so outputs never interleave within a message. Unlike Poco's
/// SplitterChannel it never lets an output's failure out: an output that
/// throws loses that message for itself and the next output still gets it
/// (a tracer's destructor logs, and a throwing output must not end the process).
/// A message that an output logs on its own thread while it writes is dropped
/// instead of re-entering the outputs.
class LogSplitterChannel : public Poco::Channel
{
public:
    LogSplitterChannel();

    void log(const Poco::Message& msg) override;

    void addChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    void removeChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    void removeAllChannels();
    std::size_t count() const;

protected:
    ~LogSplitterChannel() override;

private:
    mutable std::recursive_mutex mMutex;
    std::vector<Poco::AutoPtr<Poco::Channel>> mChannels;
};

} // namespace trevalk
