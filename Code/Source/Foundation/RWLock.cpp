/*
 * A reader-writer lock built on one mutex and two condition variables that favours writers:
 * readers wait while a writer holds the lock or any writer waits. unlock releases whichever mode
 * the caller holds and wakes either one writer or all readers.
 */
#include <trevalk/RWLock.h>

namespace trevalk
{

RWLock::RWLock() : mActiveReaders(0), mWaitingWriters(0), mWriterActive(false) {}

RWLock::~RWLock() {}

void RWLock::readLock()
{
    std::unique_lock<std::mutex> guard(mMutex);
    // A waiting writer blocks new readers, so a steady stream of readers cannot starve it.
    mReadersMayEnter.wait(guard, [this] { return !mWriterActive && mWaitingWriters == 0; });
    ++mActiveReaders;
}

bool RWLock::tryReadLock()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mWriterActive || mWaitingWriters > 0)
        return false;
    ++mActiveReaders;
    return true;
}

void RWLock::writeLock()
{
    std::unique_lock<std::mutex> guard(mMutex);
    // Counted before waiting, so readers arriving now stay out.
    ++mWaitingWriters;
    mWriterMayEnter.wait(guard, [this] { return !mWriterActive && mActiveReaders == 0; });
    --mWaitingWriters;
    mWriterActive = true;
}

bool RWLock::tryWriteLock()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mWriterActive || mActiveReaders > 0)
        return false;
    mWriterActive = true;
    return true;
}

void RWLock::unlock()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mWriterActive)
        mWriterActive = false;
    else if (mActiveReaders > 0)
        --mActiveReaders;

    if (mWaitingWriters > 0)
    {
        // The last reader out, or a leaving writer, lets the next writer in;
        // readers stay out while any writer waits.
        if (mActiveReaders == 0)
            mWriterMayEnter.notify_one();
        return;
    }
    mReadersMayEnter.notify_all();
}

} // namespace trevalk
