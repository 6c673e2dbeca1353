/*
 * Checks a reader-writer lock from several threads: read holds are shared, a write hold keeps out
 * everyone else, and a writer already blocked in writeLock gets in before a reader that arrives
 * after it. Threads report progress through atomics. The ThreadProbe helpers wait, with a bound,
 * until a thread has started or is blocked inside the lock, so each assertion runs against a known
 * state.
 */
#include <trevalk/RWLock.h>

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace trevalk;
using trevalk::test::waitFor;
using trevalk::test::waitUntilBlocked;

namespace
{
// Collects entries from several threads under one mutex, so the order of the list is the order in
// which the threads got past the lock.
class Journal
{
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mEntries.push_back(entry);
    }
    // Returns a copy taken under the mutex, so the test can compare it while other threads may
    // still add entries.
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEntries;
};
} // namespace

TEST(RWLockTest, ReadersShareTheLock)
{
    RWLock lock;
    lock.readLock();
    std::atomic<bool> entered(false);
    std::thread reader(
        [&]
        {
            lock.readLock();
            entered = true;
            lock.unlock();
        });
    EXPECT_TRUE(waitFor([&] { return entered.load(); }));
    reader.join();
    // The second reader has unlocked, but the main thread's read hold still keeps a writer out.
    // After that unlock the lock is free, and the write hold taken then refuses both kinds of try.
    EXPECT_FALSE(lock.tryWriteLock());
    lock.unlock();
    EXPECT_TRUE(lock.tryWriteLock());
    EXPECT_FALSE(lock.tryReadLock());
    EXPECT_FALSE(lock.tryWriteLock());
    lock.unlock();
}

TEST(RWLockTest, WaitingWriterGoesBeforeLaterReaders)
{
    RWLock lock;
    Journal journal;
    lock.readLock();

    std::atomic<DWORD> writerId(0);
    std::thread writer(
        [&]
        {
            writerId = GetCurrentThreadId();
            lock.writeLock();
            journal.add("writer in");
            lock.unlock();
        });
    // The id is published before writeLock, so waitUntilBlocked can check that this very thread is
    // the one waiting inside the lock.
    ASSERT_TRUE(waitFor([&] { return writerId.load() != 0; }));
    ASSERT_TRUE(waitUntilBlocked(writerId));
    // A reader-preferring lock would let this reader in beside the held read lock.
    EXPECT_FALSE(lock.tryReadLock());

    std::atomic<DWORD> readerId(0);
    std::thread reader(
        [&]
        {
            readerId = GetCurrentThreadId();
            lock.readLock();
            journal.add("reader in");
            lock.unlock();
        });
    ASSERT_TRUE(waitFor([&] { return readerId.load() != 0; }));
    ASSERT_TRUE(waitUntilBlocked(readerId));
    EXPECT_TRUE(journal.entries().empty());

    // Added before the unlock so it comes first: the writer can enter only after this unlock, and
    // the later reader only after the writer.
    journal.add("first reader out");
    lock.unlock();
    writer.join();
    reader.join();
    const std::vector<std::string> expected = {"first reader out", "writer in", "reader in"};
    EXPECT_EQ(expected, journal.entries());
}

TEST(RWLockTest, WriterExcludesEveryone)
{
    RWLock lock;
    lock.writeLock();
    std::atomic<int> entered(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                // Thread 0 asks for a write hold and the others for read holds. None may enter
                // while the main thread writes, and entered reaches 3 only after it unlocks.
                if (i == 0)
                    lock.writeLock();
                else
                    lock.readLock();
                ++entered;
                lock.unlock();
            });
    }
    EXPECT_FALSE(lock.tryReadLock());
    EXPECT_EQ(0, entered.load());
    lock.unlock();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(3, entered.load());
    EXPECT_TRUE(lock.tryWriteLock());
    lock.unlock();
}
