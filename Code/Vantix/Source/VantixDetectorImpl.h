// The detector's implementation: its service pool and task manager, and the
// observer list and session-key callback it shares with the detector task.
#pragma once

#include "VantixDetector.h"
#include "VantixDetectorTask.h"
#include <trevalk/Logger.h>

#include <trevalk/ConcurrentObject.h>

#include <Poco/SharedPtr.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <optional>
#include <string>

namespace trevalk
{
namespace Smartcard
{

/// Runs at most one detector task on its service pool
/// "VantixDetectorServiceThreadPool" (1 to 2 threads). Its operations are
/// called from the owner's thread; the holders are read by the task on the
/// service thread. No two of its locks are held at once by one thread.
class VantixDetector::Impl
{
public:
    /// Idle: no task runs, no observer or callback is registered.
    Impl();
    /// With a fallback session key for the detector task; never logged.
    /// InvalidParameterException unless it has 32 characters.
    explicit Impl(const std::string& fallbackSessionKey);
    /// stop(), then releases the holders, the task manager and the pool.
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    /// Appends observer under the list's write lock. NullPointerException
    /// "observer is null" for an empty pointer (the list is unchanged).
    void addTokenObserver(Poco::SharedPtr<VantixDetector::Observer> observer);
    /// Replaces the callback under the holder's write lock, so it waits while
    /// the detector task is inside a session-key call. NullPointerException
    /// "sessionKeyCallback is null" for an empty pointer.
    void setSessionKeyCallback(Poco::SharedPtr<VantixDetector::SessionKeyCallback> callback);
    /// Starts a new detector task unless one runs.
    void start();
    /// Cancels the detector task and waits until it has ended: after the
    /// current wait (at most about 50 ms of it) or the current scan.
    void stop();

private:
    Logger mLogger;
    Poco::ThreadPool mServicePool;
    ConcurrentObject<Poco::TaskManager> mTaskManager;
    Poco::SharedPtr<VantixDetectorTask::Observers> mObservers;
    Poco::SharedPtr<VantixDetectorTask::SessionKeyCallbackHolder> mSessionKeyCallbackHolder;
    std::optional<std::string> mFallbackSessionKey;
};

} // namespace Smartcard
} // namespace trevalk
