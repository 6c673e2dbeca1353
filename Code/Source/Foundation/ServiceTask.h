// Base of the system's long-running periodic jobs.
#pragma once

#include <trevalk/Logger.h>

#include <Poco/Task.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace trevalk
{

/// A Poco Task that, until it is cancelled, repeats: wait the delay before,
/// run the job (runServiceTask) once, wait the delay after. A wait lasts a
/// whole number of sleep-time steps and ends at once when the task is
/// cancelled: it waits on an event that cancel() sets, so a long wait does
/// not wake the thread before its end.
/// A CanceledException from a wait or from the job ends the task normally;
/// any other exception ends it as failed (the task manager's failure
/// notification). Runs on the pooled thread that its task manager gives it;
/// cancel() may come from any thread.
class ServiceTask : public Poco::Task
{
public:
    /// No delays; a sleep time of 100 microseconds.
    explicit ServiceTask(const std::string& name);
    /// Throws InvalidParameterException "sleeptime must be greater than 0"
    /// for a sleep time of 0 or less; delays of any sign are accepted (one of
    /// 0 or less does not sleep).
    ServiceTask(const std::string& name, const Poco::Timespan& delayBefore, const Poco::Timespan& delayAfter,
                const Poco::Timespan& sleepTime);

    /// Requests the end of the task. Kept in a flag of this class: Poco's
    /// Task::run sets the state to running unconditionally, so a cancel that
    /// arrives before the task runs would otherwise be lost and the task
    /// would never end.
    void cancel() override;
    /// Whether cancel() was called, before or after the task started.
    bool isCancelled() const;

    /// The cycle loop; called by Poco's Task::run on the pooled thread.
    void runTask() override;

protected:
    ~ServiceTask() override;

    /// Waits for the duration (in whole milliseconds) rounded up to whole
    /// steps (the step in milliseconds, at least 1), or until the task is
    /// cancelled, whichever comes first; tests for a cancellation before and
    /// after the wait, even for a duration of 0. Throws CanceledException
    /// "service task cancelled while waiting" when it finds the task
    /// cancelled.
    void sleepCancellable(const Poco::Timespan& duration, const Poco::Timespan& step);

    /// The job of one cycle.
    virtual void runServiceTask() = 0;

private:
    Logger mLogger;
    Poco::Timespan mDelayBefore;
    Poco::Timespan mDelayAfter;
    Poco::Timespan mSleepTime;
    std::atomic<bool> mCancelRequested;
    // The event that cancel() sets: the flag above, signalled under the mutex.
    std::mutex mCancelMutex;
    std::condition_variable mCancelSignal;

    void throwIfCancelled();
};

} // namespace trevalk
