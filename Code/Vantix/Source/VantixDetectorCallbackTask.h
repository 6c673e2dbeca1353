// One call of one detector observer, as a task of its own.
#pragma once

#include "VantixDetector.h"
#include <trevalk/Logger.h>

#include <Poco/AutoPtr.h>
#include <Poco/SharedPtr.h>
#include <Poco/Task.h>

#include <string>

namespace trevalk
{
namespace Smartcard
{

/// Calls its observer's handleNewToken (inserted) or handleRemovedToken once,
/// on the thread its task manager gives it, and ends. What the observer throws
/// ends only this task (the task manager records it as failed).
class VantixDetectorCallbackTask : public Poco::Task
{
public:
    /// A new task named "VantixDetectorCallbackTask_" and the process-wide
    /// counter (1 for the first). NullPointerException "observer is null" for
    /// an empty observer. The caller starts it on a task manager, which owns
    /// it from then on.
    static Poco::AutoPtr<VantixDetectorCallbackTask>
    create(Poco::SharedPtr<VantixDetector::Observer> observer, bool inserted);

    VantixDetectorCallbackTask(const std::string& name, Poco::SharedPtr<VantixDetector::Observer> observer);

    void runTask() override;

protected:
    ~VantixDetectorCallbackTask() override;

private:
    Logger mLogger;
    Poco::SharedPtr<VantixDetector::Observer> mObserver;
    bool mInserted;
};

} // namespace Smartcard
} // namespace trevalk
