/*
 * Turns one observer notification into a pooled task. create checks the observer, names the task
 * from a mutex-guarded counter and records whether a token arrived or left. runTask then makes
 * that single call on whatever thread the task manager assigns.
 */
#include "VantixDetectorCallbackTask.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <cstdint>
#include <mutex>

namespace trevalk
{
namespace Smartcard
{

namespace
{
const char* const kLoggerName = "trevalk.VantixDetector";

// create may run on several threads at once. The counter is read and incremented under this one
// lock, so no two tasks share a name.
std::mutex gNameCounterLock;
std::uint32_t gNameCounter = 1;
} // namespace

Poco::AutoPtr<VantixDetectorCallbackTask>
VantixDetectorCallbackTask::create(Poco::SharedPtr<VantixDetector::Observer> observer, bool inserted)
{
    const Logger logger(kLoggerName);
    TREVALK_METHOD_TRACER(logger, "trevalk::Smartcard::VantixDetectorCallbackTask::create");
    if (observer.isNull())
        TREVALK_THROW(logger, 7, NullPointerException, "trevalk::NullPointerException", "observer is null");

    Poco::AutoPtr<VantixDetectorCallbackTask> task;
    {
        std::lock_guard<std::mutex> lock(gNameCounterLock);
        // Example: with the counter at 3, this task is named VantixDetectorCallbackTask_3 and the
        // next one _4.
        task = new VantixDetectorCallbackTask("VantixDetectorCallbackTask_" + std::to_string(gNameCounter),
                                              observer);
        ++gNameCounter;
    }
    // Set after construction because the constructor always starts it at false. The task is not
    // started yet, so no other thread reads it.
    task->mInserted = inserted;
    TREVALK_LOG(logger, 8, returnLine("Poco::AutoPtr<VantixDetectorCallbackTask>", "task", task->name()));
    return task;
}

VantixDetectorCallbackTask::VantixDetectorCallbackTask(const std::string& name,
                                                       Poco::SharedPtr<VantixDetector::Observer> observer)
    : Poco::Task(name), mLogger(kLoggerName), mObserver(observer), mInserted(false)
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixDetectorCallbackTask::VantixDetectorCallbackTask");
}

VantixDetectorCallbackTask::~VantixDetectorCallbackTask()
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixDetectorCallbackTask::~VantixDetectorCallbackTask");
}

void VantixDetectorCallbackTask::runTask()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetectorCallbackTask::runTask");
    // Each task makes exactly one of the two calls and then returns.
    if (mInserted)
        mObserver->handleNewToken();
    else
        mObserver->handleRemovedToken();
}

} // namespace Smartcard
} // namespace trevalk
