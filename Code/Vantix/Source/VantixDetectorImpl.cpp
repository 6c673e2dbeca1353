/*
 * Runs at most one detector task on a one-purpose service pool through a lock-guarded task
 * manager. It also holds the observer list and session-key holder, which the task reads through
 * shared pointers. start and stop both take the task manager's lock, so they cannot interleave,
 * and the destructor stops the task before wiping the fallback key.
 */
#include "VantixDetectorImpl.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "winbase_mem.h"

namespace trevalk
{
namespace Smartcard
{

namespace
{
// The handshake uses the key text's bytes as an AES-256 key.
const std::size_t kSessionKeyLength = 32;
} // namespace

VantixDetector::Impl::Impl()
    : mLogger("trevalk.VantixDetector"), mServicePool("VantixDetectorServiceThreadPool", 1, 2, 60),
      mTaskManager(Poco::SharedPtr<Poco::TaskManager>(new Poco::TaskManager(mServicePool))),
      mObservers(new VantixDetectorTask::Observers()),
      mSessionKeyCallbackHolder(new VantixDetectorTask::SessionKeyCallbackHolder())
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::Impl");
}

// Delegates to Impl() so the pool, manager and holders exist first. If the length check then
// throws, C++ runs ~Impl on the finished object, which stops an idle manager. Example: a
// 31-character key throws, and no key is kept.
VantixDetector::Impl::Impl(const std::string& fallbackSessionKey) : Impl()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::Impl");
    if (fallbackSessionKey.size() != kSessionKeyLength)
        TREVALK_THROW(mLogger, 7, InvalidParameterException, "trevalk::InvalidParameterException",
                      "fallback session key must have 32 characters");
    mFallbackSessionKey = fallbackSessionKey;
}

VantixDetector::Impl::~Impl()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::~Impl");
    try
    {
        // The task manager lock is the only thing that can fail here; the task itself is cancelled
        // and joined.
        stop();
    }
    catch (...)
    {
        // Only lock failures can come here; a destructor lets nothing out.
    }
    // Overwrites the key bytes before the string's memory is released.
    if (mFallbackSessionKey)
        SecureZeroMemory(mFallbackSessionKey->data(), mFallbackSessionKey->size());
}

void VantixDetector::Impl::addTokenObserver(Poco::SharedPtr<VantixDetector::Observer> observer)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::addTokenObserver");
    if (observer.isNull())
        TREVALK_THROW(mLogger, 7, NullPointerException, "NullPointerException", "observer is null");
    const auto session = mObservers->getExclusiveSession();
    session->get()->push_back(observer);
}

void VantixDetector::Impl::setSessionKeyCallback(Poco::SharedPtr<VantixDetector::SessionKeyCallback> callback)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::setSessionKeyCallback");
    if (callback.isNull())
        TREVALK_THROW(mLogger, 7, NullPointerException, "NullPointerException", "sessionKeyCallback is null");
    const auto session = mSessionKeyCallbackHolder->getExclusiveSession();
    *session->get() = callback;
}

void VantixDetector::Impl::start()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::start");
    const auto session = mTaskManager.getExclusiveSession();
    Poco::TaskManager& taskManager = *session->get();
    // If a task is already running, start does nothing, so repeated calls never create a second
    // scanner.
    if (taskManager.count() > 0)
        return;
    // A Poco thread pool throws when no thread is free. Reclaiming idle threads and, if none is
    // free after that, doubling capacity (2 becomes 4) keeps the start below from failing.
    mServicePool.collect();
    if (mServicePool.available() < 1)
        mServicePool.addCapacity(mServicePool.capacity());
    // duplicate gives the task manager its own reference, which it adopts; the temporary AutoPtr
    // releases the other.
    taskManager.start(
        VantixDetectorTask::create(mObservers, mSessionKeyCallbackHolder, mFallbackSessionKey).duplicate());
}

void VantixDetector::Impl::stop()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixDetector::Impl::stop");
    const auto session = mTaskManager.getExclusiveSession();
    // Cancel comes first: it ends the cancellable one-second wait early, so joinAll waits at most
    // for the scan in progress.
    session->get()->cancelAll();
    session->get()->joinAll();
}

} // namespace Smartcard
} // namespace trevalk
