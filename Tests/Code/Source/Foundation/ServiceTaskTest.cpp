/*
 * Tests ServiceTask, a Poco task that runs a job again and again with waits before, after and
 * between runs, under a TaskManager on a thread pool of its own. JobTask counts its runs and
 * passes each run's number to its job. Manager records failure notifications and cancels and joins
 * every task when it is destroyed. Gate holds a job until the test has cancelled. The cases cancel
 * before start, during a job, during a delay and during a wait the job makes, and they also cover
 * a failing job, the constructor's sleep check and how sleepCancellable steps through a wait.
 */
#include "Foundation/ServiceTask.h"

#include "LogCapture.h"
#include "LogRecord.h"
#include "ThreadProbe.h"
#include <trevalk/Exception.h>

#include <Poco/AutoPtr.h>
#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

using namespace trevalk;
using trevalk::test::LogCapture;
using trevalk::test::waitFor;

namespace
{
// A service task whose job is a function of the run number (1, 2, ...).
class JobTask : public ServiceTask
{
public:
    explicit JobTask(std::function<void(int)> job) : ServiceTask("JobTask"), mJob(std::move(job)) {}
    // Passes the before, after and sleep spans; as SleepTimeMustBePositive shows, the constructor
    // throws InvalidParameterException when sleep is zero or negative.
    JobTask(std::function<void(int)> job, Poco::Timespan before, Poco::Timespan after, Poco::Timespan sleep)
        : ServiceTask("JobTask", before, after, sleep), mJob(std::move(job))
    {
    }

    using ServiceTask::sleepCancellable;
    int runs() const { return mRuns; }

protected:
    // The counter goes up before the job runs, so a job that throws still counts as one run, as
    // the failure tests expect.
    void runServiceTask() override { mJob(++mRuns); }

private:
    std::function<void(int)> mJob;
    std::atomic<int> mRuns{0};
};

// A task manager on a pool of its own that records failure notifications.
class Manager
{
public:
    // The pool holds one to two threads, so these tasks do not run on Poco's default pool.
    Manager() : mPool(1, 2), mManager(mPool)
    {
        mManager.addObserver(
            Poco::NObserver<Manager, Poco::TaskFailedNotification>(*this, &Manager::onFailed));
    }
    // Cancels and joins before removing the observer, so no failure notification reaches this
    // object while it is being destroyed.
    ~Manager()
    {
        mManager.cancelAll();
        mManager.joinAll();
        mManager.removeObserver(
            Poco::NObserver<Manager, Poco::TaskFailedNotification>(*this, &Manager::onFailed));
    }

    void start(const Poco::AutoPtr<JobTask>& task)
    {
        // TaskManager::start takes ownership of one reference. duplicate adds that reference, so
        // the test's own AutoPtr keeps the task alive for the checks that follow.
        Poco::AutoPtr<JobTask> reference(task);
        mManager.start(reference.duplicate());
    }

    /// Waits (bounded) until the task has finished, then joins the pool.
    bool finishes(const Poco::AutoPtr<JobTask>& task)
    {
        // Polls the task state within waitFor's bound. joinAll runs only on success, so a task
        // that hangs fails the test instead of blocking it.
        const bool finished = waitFor([&] { return task->state() == Poco::Task::TASK_FINISHED; });
        if (finished)
            mManager.joinAll();
        return finished;
    }

    std::vector<std::string> failures()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mFailures;
    }

private:
    void onFailed(const Poco::AutoPtr<Poco::TaskFailedNotification>& notification)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mFailures.push_back(notification->reason().displayText());
    }

    Poco::ThreadPool mPool;
    Poco::TaskManager mManager;
    std::mutex mMutex;
    std::vector<std::string> mFailures;
};

// Lets a job wait until the test releases it.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void arrive()
    {
        // Marks the arrival and wakes waitArrived, then holds the job thread until open() is
        // called or five seconds pass.
        std::unique_lock<std::mutex> lock(mMutex);
        mArrived = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mOpen; });
    }
    bool waitArrived()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mArrived; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    bool mArrived = false;
};

const char* const kCanceledLine = "service task canceled: 'service task cancelled while waiting'";
} // namespace

TEST(ServiceTaskTest, CancelDuringTheJobEndsAtTheNextWaitWithOneLine)
{
    LogCapture capture;
    Gate gate;
    Poco::AutoPtr<JobTask> task(new JobTask(
        [&](int run)
        {
            // The third run stops at the gate so that the cancel lands while the job is running.
            // The task must then end at its next wait, with run 3 as its last run.
            if (run == 3)
                gate.arrive();
        }));
    Manager manager;
    manager.start(task);
    ASSERT_TRUE(gate.waitArrived());
    task->cancel();
    gate.open();

    ASSERT_TRUE(manager.finishes(task));
    EXPECT_EQ(3, task->runs());
    EXPECT_TRUE(manager.failures().empty());
    EXPECT_EQ(1u, capture.count(kCanceledLine));
    const auto records = capture.records();
    std::vector<std::string> throwLines;
    for (const auto& record : records)
    {
        const auto line = trevalk::test::parseLogLine(record);
        if (line.text.find("trevalk::CanceledException: ") != std::string::npos)
            throwLines.push_back(line.level);
    }
    // The CanceledException thrown in the wait is logged exactly once, at trace level. The padded
    // string is the level field as parseLogLine returns it.
    EXPECT_EQ(std::vector<std::string>{"Trace      "}, throwLines);
}

TEST(ServiceTaskTest, CancelBeforeTheTaskRunsIsNotLost)
{
    Poco::AutoPtr<JobTask> task(new JobTask([](int) {}));
    // The cancel is set before the manager starts the task, and the task must still end without
    // running its job once.
    task->cancel();
    Manager manager;
    manager.start(task);
    ASSERT_TRUE(manager.finishes(task)) << "a cancel before run was lost";
    EXPECT_EQ(0, task->runs());
    EXPECT_TRUE(manager.failures().empty());
}

TEST(ServiceTaskTest, CancelDuringALongDelayEndsTheWaitWithinAStep)
{
    LogCapture capture;
    // A 60-second delay before the first run, waited in 10 ms steps. The cancel comes inside this
    // delay, so the job never runs.
    Poco::AutoPtr<JobTask> task(new JobTask([](int) {}, Poco::Timespan(60, 0), 0, Poco::Timespan(0, 10000)));
    Manager manager;
    manager.start(task);
    // The wait's entry line: the task is past its loop test and in the delay.
    ASSERT_TRUE(waitFor([&] { return capture.contains("--> trevalk::ServiceTask::sleepCancellable"); }));
    task->cancel();
    ASSERT_TRUE(manager.finishes(task));
    EXPECT_EQ(0, task->runs());
    EXPECT_EQ(1u, capture.count(kCanceledLine));
}

TEST(ServiceTaskTest, CancelEndsAWaitOfLongStepsAtOnce)
{
    // Steps of 60 s, in both the delay and a wait of the job: a wait that
    // looked for the cancellation only between its steps would hold the task
    // for a minute.
    const struct
    {
        Poco::Timespan before;
        Poco::Timespan sleep;
        bool waitInTheJob;
    } cases[] = {{Poco::Timespan(60, 0), Poco::Timespan(60, 0), false},
                 {Poco::Timespan(5, 0), Poco::Timespan(60, 0), false},
                 {0, Poco::Timespan(1, 0), true}};
    // The first two cases cancel in the delay before the first run. The third has no delay and
    // cancels inside the job's own wait of 600 s in 60 s steps.
    for (const auto& entry : cases)
    {
        LogCapture capture;
        JobTask* self = nullptr;
        Poco::AutoPtr<JobTask> task(new JobTask(
            [&](int)
            {
                if (entry.waitInTheJob)
                    self->sleepCancellable(Poco::Timespan(600, 0), Poco::Timespan(60, 0));
            },
            entry.before, 0, entry.sleep));
        // The job calls back into its own task, so the raw pointer is set after construction and
        // before start. The AutoPtr keeps the task alive.
        self = task.get();
        Manager manager;
        manager.start(task);
        ASSERT_TRUE(waitFor([&] { return capture.contains("--> trevalk::ServiceTask::sleepCancellable"); }));
        task->cancel();
        ASSERT_TRUE(manager.finishes(task)) << entry.before.totalSeconds();
        EXPECT_EQ(1u, capture.count(kCanceledLine));
        EXPECT_TRUE(manager.failures().empty());
    }
}

TEST(ServiceTaskTest, JobFailureEndsTheTaskAsFailedAfterOneRun)
{
    // An exception other than CanceledException reaches TaskManager as a failure notification
    // after one run, and its message is kept in the reason text.
    Poco::AutoPtr<JobTask> task(new JobTask([](int) { throw InternalErrorException("token gone"); }));
    Manager manager;
    manager.start(task);
    ASSERT_TRUE(manager.finishes(task));
    EXPECT_EQ(1, task->runs());
    const auto failures = manager.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].find("token gone")) << failures[0];
}

TEST(ServiceTaskTest, CanceledExceptionFromTheJobEndsItLikeACancelledWait)
{
    LogCapture capture;
    Poco::AutoPtr<JobTask> task(
        new JobTask([](int) { throw CanceledException("session key input canceled by user"); }));
    Manager manager;
    manager.start(task);
    ASSERT_TRUE(manager.finishes(task));
    EXPECT_EQ(1, task->runs());
    EXPECT_TRUE(manager.failures().empty());
    // The job's own message appears in the same canceled line as a cancelled wait's message, and
    // no failure is reported.
    EXPECT_EQ(1u, capture.count("service task canceled: 'session key input canceled by user'"));
}

TEST(ServiceTaskTest, SleepTimeMustBePositive)
{
    LogCapture capture;
    for (Poco::Timespan::TimeDiff sleep : {0, -1, -1000000})
    {
        try
        {
            // The constructor itself throws for each of the three values and logs the exception;
            // the count of three below checks those log lines.
            Poco::AutoPtr<JobTask> task(new JobTask([](int) {}, 0, 0, Poco::Timespan(sleep)));
            FAIL() << "sleep time " << sleep << " accepted";
        }
        catch (const InvalidParameterException& e)
        {
            EXPECT_STREQ("sleeptime must be greater than 0", e.what());
        }
    }
    EXPECT_EQ(3u, capture.count("trevalk::InvalidParameterException: sleeptime must be greater than 0"));
    // Negative before and after spans are accepted; only the sleep span is checked.
    EXPECT_NO_THROW(Poco::AutoPtr<JobTask>(new JobTask([](int) {}, -5000, -1, 1)));
}

TEST(ServiceTaskTest, WaitsSleepWholeStepsAndShortOrNegativeOnesNotAtAll)
{
    Poco::AutoPtr<JobTask> task(new JobTask([](int) {}));
    const auto measure = [&](Poco::Timespan::TimeDiff duration, Poco::Timespan::TimeDiff step)
    {
        const auto start = std::chrono::steady_clock::now();
        task->sleepCancellable(Poco::Timespan(duration), Poco::Timespan(step));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    };
    // 55 ms in steps of 20 ms: three whole steps.
    EXPECT_GE(measure(55000, 20000).count(), 60);
    // 10 ms in steps below 1 ms: steps of 1 ms, at least the 10 ms.
    EXPECT_GE(measure(10000, 100).count(), 10);
    // Below 1 ms, zero and negative durations take no step at all: with steps
    // of 20 s, a single step would pass any bound a loaded machine needs.
    EXPECT_LT(measure(999, 20000000).count(), 10000);
    EXPECT_LT(measure(0, 20000000).count(), 10000);
    EXPECT_LT(measure(-5000000, 20000000).count(), 10000);
}

TEST(ServiceTaskTest, EveryWaitTestsTheCancellationEvenWithoutSleeping)
{
    Poco::AutoPtr<JobTask> task(new JobTask([](int) {}));
    // Cancelled on the test thread with no manager. Each duration, zero and negative included,
    // must make sleepCancellable throw instead of returning.
    task->cancel();
    EXPECT_TRUE(task->isCancelled());
    for (Poco::Timespan::TimeDiff duration : {0, 500, -1, 30000})
    {
        try
        {
            task->sleepCancellable(Poco::Timespan(duration), Poco::Timespan(1000));
            FAIL() << "no cancellation noticed for " << duration;
        }
        catch (const CanceledException& e)
        {
            EXPECT_STREQ("service task cancelled while waiting", e.what());
        }
    }
}
