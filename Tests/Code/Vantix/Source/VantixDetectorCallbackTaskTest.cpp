/*
 * Checks that each VantixDetectorCallbackTask, created from an observer and an inserted or removed
 * flag, reports exactly one event to that observer when a Poco TaskManager runs it. A throwing
 * observer fails only its own task and writes no error line. Task names carry a counter, and a
 * refused create leaves that counter unchanged. The local Manager starts one task at a time and
 * joins all work before returning, so events and failure counts are complete when a test checks
 * them.
 */
#include "VantixDetectorCallbackTask.h"

#include <trevalk/Exception.h>

#include "DetectorTestSupport.h"

#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <atomic>

using trevalk::Smartcard::VantixDetectorCallbackTask;
using trevalk::test::Events;
using trevalk::test::makeObserver;

namespace
{
// A task manager on a pool of its own that counts failed tasks.
class Manager
{
public:
    // A pool of at least 2 and at most 4 threads. mManager is declared after mPool, so it is built
    // after the pool and destroyed before it.
    Manager() : mPool(2, 4), mManager(mPool)
    {
        mManager.addObserver(
            Poco::NObserver<Manager, Poco::TaskFailedNotification>(*this, &Manager::onFailed));
    }
    // Joins before removing the observer, so no task is still running when the failure observer
    // goes away.
    ~Manager()
    {
        mManager.joinAll();
        mManager.removeObserver(
            Poco::NObserver<Manager, Poco::TaskFailedNotification>(*this, &Manager::onFailed));
    }
    void run(Poco::AutoPtr<VantixDetectorCallbackTask> task)
    {
        // start takes ownership of the raw pointer, so duplicate adds the reference it consumes,
        // and the caller's AutoPtr keeps its own.
        mManager.start(task.duplicate());
        // Makes run synchronous, so the observer's events are in place when run returns.
        mManager.joinAll();
    }
    int failures() const { return mFailures; }

private:
    // Atomic because notifications arrive on pool threads.
    void onFailed(const Poco::AutoPtr<Poco::TaskFailedNotification>&) { ++mFailures; }

    Poco::ThreadPool mPool;
    Poco::TaskManager mManager;
    std::atomic<int> mFailures{0};
};
} // namespace

TEST(VantixDetectorCallbackTaskTest, CallsItsObserverOnceAndIsNamedByTheProcessCounter)
{
    auto observer = makeObserver("A");
    Manager manager;
    auto inserted = VantixDetectorCallbackTask::create(observer, true);
    auto removed = VantixDetectorCallbackTask::create(observer, false);
    // Names are fixed at create, in creation order, before any task runs.
    EXPECT_EQ("VantixDetectorCallbackTask_1", inserted->name());
    EXPECT_EQ("VantixDetectorCallbackTask_2", removed->name());
    manager.run(inserted);
    manager.run(removed);
    EXPECT_EQ((Events{"A new", "A removed"}), observer->events());
    EXPECT_EQ(0, manager.failures());
}

TEST(VantixDetectorCallbackTaskTest, ThrowingObserverFailsOnlyItsTaskWithoutAnErrorLine)
{
    // Captures at level 7, so an error line would be recorded if one were written.
    trevalk::test::LogCapture log(7);
    auto observer = makeObserver("A");
    observer->setThrowing(true);
    Manager manager;
    manager.run(VantixDetectorCallbackTask::create(observer, true));
    EXPECT_EQ(Events{"A new"}, observer->events());
    EXPECT_EQ(1, manager.failures());
    EXPECT_FALSE(log.contains(", Error "));
}

TEST(VantixDetectorCallbackTaskTest, EmptyObserverIsRefused)
{
    trevalk::test::LogCapture log(7);
    try
    {
        VantixDetectorCallbackTask::create(nullptr, true);
        ADD_FAILURE() << "no exception";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("observer is null", e.what());
    }
    // The refusal is logged with the exception's type and text as well as thrown.
    EXPECT_TRUE(log.contains("trevalk::NullPointerException: observer is null"));
    // The counter did not move.
    EXPECT_EQ("VantixDetectorCallbackTask_1",
              VantixDetectorCallbackTask::create(makeObserver("A"), true)->name());
}
