// Reader/writer lock that prefers writers and is not re-entrant.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace trevalk
{

/// Any number of readers at once, or one writer alone. Writers take
/// precedence: once a thread waits for the write lock, new readers wait until
/// that writer has had its turn. (Poco's RWLock behaves so on Windows; on Linux
/// it is a default pthread lock, which lets readers overtake a waiting writer.)
///
/// Not re-entrant: a thread that holds the lock must not ask for it again. A
/// second read lock under a waiting writer, a write lock under any lock, or any
/// lock under the write lock waits for ever.
class RWLock
{
public:
    RWLock();
    ~RWLock();

    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    /// Blocks until no writer holds or waits for the lock, then takes it for reading.
    void readLock();
    /// Takes the read lock if that is possible without waiting.
    bool tryReadLock();
    /// Blocks until no thread holds the lock, then takes it for writing.
    void writeLock();
    /// Takes the write lock if that is possible without waiting.
    bool tryWriteLock();
    /// Releases the lock that the calling thread holds (read or write).
    void unlock();

private:
    std::mutex mMutex;
    std::condition_variable mReadersMayEnter;
    std::condition_variable mWriterMayEnter;
    std::size_t mActiveReaders;
    std::size_t mWaitingWriters;
    bool mWriterActive;
};

/// Holds the read lock of an RWLock for its scope.
class ScopedReadRWLock
{
public:
    explicit ScopedReadRWLock(RWLock& lock) : mLock(lock) { mLock.readLock(); }
    ~ScopedReadRWLock() { mLock.unlock(); }
    ScopedReadRWLock(const ScopedReadRWLock&) = delete;
    ScopedReadRWLock& operator=(const ScopedReadRWLock&) = delete;

private:
    RWLock& mLock;
};

/// Holds the write lock of an RWLock for its scope.
class ScopedWriteRWLock
{
public:
    explicit ScopedWriteRWLock(RWLock& lock) : mLock(lock) { mLock.writeLock(); }
    ~ScopedWriteRWLock() { mLock.unlock(); }
    ScopedWriteRWLock(const ScopedWriteRWLock&) = delete;
    ScopedWriteRWLock& operator=(const ScopedWriteRWLock&) = delete;

private:
    RWLock& mLock;
};

} // namespace trevalk
