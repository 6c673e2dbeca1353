/*
 * Runs a job in cycles on the thread a Poco task manager gives it, until cancelled. Between runs
 * it waits on a condition variable, so a cancel ends the wait at once. cancel() sets Poco's state,
 * then sets the atomic flag under the mutex, then notifies. sleepCancellable waits on that same
 * mutex and flag. A cancellation is reported as CanceledException from the waits, and runTask
 * catches and logs it.
 */
#include "Foundation/ServiceTask.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "windows.h"

#include <algorithm>
#include <chrono>

namespace trevalk
{

namespace
{
// Used as the sleep step by the name-only constructor.
const Poco::Timespan::TimeDiff kDefaultSleepMicroseconds = 100;
}

ServiceTask::ServiceTask(const std::string& name)
    : Poco::Task(name), mLogger("trevalk.ServiceTask"), mDelayBefore(0), mDelayAfter(0),
      mSleepTime(kDefaultSleepMicroseconds), mCancelRequested(false)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::ServiceTask::ServiceTask");
}

ServiceTask::ServiceTask(const std::string& name, const Poco::Timespan& delayBefore,
                         const Poco::Timespan& delayAfter, const Poco::Timespan& sleepTime)
    : Poco::Task(name), mLogger("trevalk.ServiceTask"), mDelayBefore(delayBefore), mDelayAfter(delayAfter),
      mSleepTime(sleepTime), mCancelRequested(false)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::ServiceTask::ServiceTask");
    // A step of 0 or less is refused here; sleepCancellable would still clamp its step to 1 ms.
    if (mSleepTime.totalMicroseconds() <= 0)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "trevalk::InvalidParameterException",
                      "sleeptime must be greater than 0");
}

ServiceTask::~ServiceTask()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::ServiceTask::~ServiceTask");
}

void ServiceTask::cancel()
{
    // Poco's state first: once the flag is seen the task may end at once, and
    // a cancelling state set after its end would stay for good, so that the
    // task never reads as finished.
    Poco::Task::cancel();
    {
        // The flag is written under the mutex, so a waiter between its predicate check and
        // blocking cannot miss it.
        std::lock_guard<std::mutex> guard(mCancelMutex);
        mCancelRequested = true;
    }
    mCancelSignal.notify_all();
}

bool ServiceTask::isCancelled() const
{
    // The flag is atomic, so the task thread reads it without taking the mutex.
    return mCancelRequested;
}

void ServiceTask::runTask()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::ServiceTask::runTask");
    try
    {
        // The flag is also checked here, so a cancel that lands during runServiceTask ends the
        // loop at the next wait.
        while (!isCancelled())
        {
            sleepCancellable(mDelayBefore, mSleepTime);
            runServiceTask();
            sleepCancellable(mDelayAfter, mSleepTime);
        }
    }
    catch (const CanceledException& e)
    {
        TREVALK_LOG(mLogger, 7, std::string("service task canceled: '") + e.what() + "'");
    }
}

void ServiceTask::throwIfCancelled()
{
    if (isCancelled())
        TREVALK_THROW(mLogger, 8, CanceledException, "trevalk::CanceledException",
                      "service task cancelled while waiting");
}

void ServiceTask::sleepCancellable(const Poco::Timespan& duration, const Poco::Timespan& step)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::ServiceTask::sleepCancellable");
    // Whole milliseconds, truncated: 1500 microseconds give 1, and 999 give 0, which skips the
    // wait.
    const Poco::Timespan::TimeDiff total = duration.totalMicroseconds() / 1000;
    // The step is clamped to 1 ms at least and to INFINITE - 1 at most.
    const Poco::Timespan::TimeDiff stepMilliseconds = std::min<Poco::Timespan::TimeDiff>(
        std::max<Poco::Timespan::TimeDiff>(step.totalMicroseconds() / 1000, 1), INFINITE - 1);
    throwIfCancelled();
    if (total > 0)
    {
        // As many whole steps as reach the duration, in one wait.
        const Poco::Timespan::TimeDiff steps = (total + stepMilliseconds - 1) / stepMilliseconds;
        // Bounded to about a century, so the clock's deadline cannot overflow.
        const Poco::Timespan::TimeDiff limit = 100LL * 366 * 24 * 3600 * 1000;
        // Example: a total of 250 ms with a step of 100 gives 3 steps, so the wait is 300 ms.
        const Poco::Timespan::TimeDiff waitMilliseconds =
            steps > limit / stepMilliseconds ? limit : steps * stepMilliseconds;
        std::unique_lock<std::mutex> lock(mCancelMutex);
        // The predicate covers spurious wakeups and a cancel already flagged before the wait
        // began.
        mCancelSignal.wait_for(lock, std::chrono::milliseconds(waitMilliseconds),
                               [this] { return mCancelRequested.load(); });
    }
    throwIfCancelled();
}

} // namespace trevalk
