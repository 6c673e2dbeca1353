/*
 * Checks ConcurrentObject and ConcurrentMap, whose values are reached only through shared or
 * exclusive sessions that act as reader and writer locks held while any copy of the session
 * pointer lives. Helper threads open a session and keep it until they are released, and
 * waitUntilBlocked shows when such a thread is waiting for its lock. The tests cover a waiting
 * writer going ahead of later readers, values and maps that outlive their owner while sessions
 * remain, construction that shares or copies the value, and the refusal of empty pointers with
 * their logged lines.
 */
#include <trevalk/ConcurrentMap.h>
#include <trevalk/ConcurrentObject.h>

#include "LogCapture.h"
#include "LogRecord.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace trevalk;
using trevalk::test::waitFor;
using trevalk::test::waitUntilBlocked;

namespace
{
// Counts its own destructions through an optional counter, so a test can see exactly when the last
// owner lets the value go; with no counter nothing is counted.
struct Tracked
{
    explicit Tracked(int* destroyed = nullptr) : destroyed(destroyed) {}
    ~Tracked()
    {
        if (destroyed)
            ++*destroyed;
    }
    int value = 0;
    int* destroyed;
};

// A thread that holds a session until it is told to let go, and reports when
// it holds it.
class SessionHolder
{
public:
    // open runs on the new thread and mId is set before it, so waitStarted is already true while
    // open still waits for the lock; holding becomes true only after open has returned.
    template <class Open> explicit SessionHolder(Open open)
    {
        mThread = std::thread(
            [this, open]
            {
                mId = GetCurrentThreadId();
                auto session = open();
                {
                    std::unique_lock<std::mutex> lock(mMutex);
                    mHolding = true;
                    mChanged.notify_all();
                    // The session lives in this scope until release is called, so the lock stays
                    // held until then.
                    mChanged.wait(lock, [this] { return mRelease; });
                }
            });
    }
    ~SessionHolder() { release(); }

    DWORD id() const { return mId; }
    bool holding()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHolding;
    }
    bool waitHolding()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mHolding; });
    }
    // The flag is set under the mutex so the waiting thread cannot miss the notification; the join
    // returns only after open has returned and the session has been dropped.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRelease = true;
            mChanged.notify_all();
        }
        if (mThread.joinable())
            mThread.join();
    }
    bool waitStarted()
    {
        return waitFor([this] { return mId.load() != 0; });
    }

private:
    std::thread mThread;
    std::atomic<DWORD> mId{0};
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHolding = false;
    bool mRelease = false;
};
} // namespace

TEST(ConcurrentObjectTest, SharedSessionsRunTogetherAndAWaitingWriterGoesFirst)
{
    ConcurrentObject<int> value(1);
    auto shared = [&] { return value.getSharedSession(); };
    auto exclusive = [&] { return value.getExclusiveSession(); };

    SessionHolder first(shared);
    SessionHolder second(shared);
    ASSERT_TRUE(first.waitHolding());
    ASSERT_TRUE(second.waitHolding());

    SessionHolder writer(exclusive);
    ASSERT_TRUE(writer.waitStarted());
    // The writer waits behind the two readers; a reader that arrives after it must also wait, even
    // though only shared sessions are held.
    ASSERT_TRUE(waitUntilBlocked(writer.id()));
    SessionHolder lateReader(shared);
    ASSERT_TRUE(lateReader.waitStarted());
    ASSERT_TRUE(waitUntilBlocked(lateReader.id()));

    // With one reader still holding its session, the writer stays blocked.
    first.release();
    EXPECT_FALSE(writer.holding());
    second.release();
    // The writer gets its session before the late reader, which gets in only after the writer lets
    // go.
    ASSERT_TRUE(writer.waitHolding());
    EXPECT_FALSE(lateReader.holding());
    writer.release();
    EXPECT_TRUE(lateReader.waitHolding());
}

TEST(ConcurrentObjectTest, SessionOutlivesItsValueAndTheValueGoesWithTheLastSession)
{
    int destroyed = 0;
    auto object =
        std::make_unique<ConcurrentObject<Tracked>>(Poco::SharedPtr<Tracked>(new Tracked(&destroyed)));
    // The session keeps the value alive after its object is destroyed.
    auto session = object->getExclusiveSession();
    object.reset();
    EXPECT_EQ(0, destroyed);

    session->get()->value = 42;
    // An exclusive session converts to a pointer to SharedSession, and the value is destroyed only
    // when the last such pointer goes.
    Poco::SharedPtr<ConcurrentObject<Tracked>::SharedSession> reader = session;
    session = nullptr;
    EXPECT_EQ(42, reader->get()->value);
    EXPECT_EQ(0, destroyed);
    reader = nullptr;
    EXPECT_EQ(1, destroyed);
}

TEST(ConcurrentObjectTest, LockIsHeldUntilTheLastCopyOfTheSessionGoes)
{
    ConcurrentObject<int> value;
    auto session = value.getExclusiveSession();
    // Dropping one copy does not release the lock; the reader stays blocked until the copy goes as
    // well.
    auto copy = session;
    session = nullptr;
    SessionHolder reader([&] { return value.getSharedSession(); });
    ASSERT_TRUE(reader.waitStarted());
    ASSERT_TRUE(waitUntilBlocked(reader.id()));
    EXPECT_FALSE(reader.holding());
    copy = nullptr;
    EXPECT_TRUE(reader.waitHolding());
}

TEST(ConcurrentObjectTest, ConstructionSharesOrCopiesTheValue)
{
    Poco::SharedPtr<std::string> text(new std::string("before"));
    // A SharedPtr argument is shared, so a change made through a session shows in text; a plain
    // value is copied, so original stays unchanged; default construction gives an empty value.
    ConcurrentObject<std::string> shared(text);
    shared.getExclusiveSession()->get()->assign("after");
    EXPECT_EQ("after", *text);

    std::string original("copied");
    ConcurrentObject<std::string> copied(original);
    copied.getExclusiveSession()->get()->append("!");
    EXPECT_EQ("copied", original);
    EXPECT_EQ("copied!", *copied.getSharedSession()->get());

    ConcurrentObject<std::vector<int>> fresh;
    EXPECT_TRUE(fresh.getSharedSession()->get()->empty());
}

// Each refused pointer throws NullPointerException and logs one record whose name starts with the
// class that refused it.
TEST(ConcurrentObjectTest, EmptyPointersAreRefusedWithTheirThrowLines)
{
    trevalk::test::LogCapture capture;
    try
    {
        ConcurrentObject<int> value{Poco::SharedPtr<int>()};
        FAIL() << "empty value accepted";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("data object is null", e.what());
    }
    try
    {
        ConcurrentObject<int>::SharedSession session{Poco::SharedPtr<ConcurrentObject<int>::Data>()};
        FAIL() << "empty record accepted";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("internal data object is null", e.what());
    }
    try
    {
        ConcurrentMap<int, int>::ExclusiveSession session{Poco::SharedPtr<ConcurrentMap<int, int>::Data>()};
        FAIL() << "empty record accepted";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("internal data object is null", e.what());
    }

    const auto texts = trevalk::test::textsOf(capture.records());
    const std::vector<std::string> expected = {"NullPointerException: data object is null",
                                               "NullPointerException: internal data object is null",
                                               "NullPointerException: internal data object is null"};
    EXPECT_EQ(expected, texts);
    const auto records = capture.records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(0u, trevalk::test::parseLogLine(records[0]).name.find("trevalk.ConcurrentObject "));
    EXPECT_EQ(0u, trevalk::test::parseLogLine(records[1]).name.find("trevalk.ConcurrentObject "));
    EXPECT_EQ(0u, trevalk::test::parseLogLine(records[2]).name.find("trevalk.ConcurrentMap "));
}

TEST(ConcurrentMapTest, StartsEmptyAndSubscriptInsertsADefaultEntry)
{
    ConcurrentMap<unsigned long, std::string> map;
    EXPECT_TRUE(map.getSharedSession()->get()->empty());
    {
        auto session = map.getExclusiveSession();
        // Subscripting a missing key inserts a default entry, so key 7 exists afterward with an
        // empty text.
        EXPECT_EQ("", (*session->get())[7]);
        (*session->get())[8] = "eight";
    }
    auto session = map.getSharedSession();
    ASSERT_EQ(2u, session->get()->size());
    EXPECT_EQ("", session->get()->at(7));
    EXPECT_EQ("eight", session->get()->at(8));
}

TEST(ConcurrentMapTest, SessionOutlivesItsMapAndTheMapGoesWithTheLastSession)
{
    int destroyed = 0;
    auto map = std::make_unique<ConcurrentMap<int, Tracked>>();
    auto session = map->getExclusiveSession();
    (*session->get())[1].destroyed = &destroyed;
    map.reset();
    EXPECT_EQ(0, destroyed);

    (*session->get())[1].value = 42;
    Poco::SharedPtr<ConcurrentMap<int, Tracked>::SharedSession> reader = session;
    session = nullptr;
    EXPECT_EQ(42, reader->get()->at(1).value);
    EXPECT_EQ(0, destroyed);
    reader = nullptr;
    EXPECT_EQ(1, destroyed);
}

TEST(ConcurrentMapTest, ExclusiveSessionKeepsReadersOut)
{
    ConcurrentMap<int, int> map;
    auto writer = map.getExclusiveSession();
    SessionHolder reader([&] { return map.getSharedSession(); });
    ASSERT_TRUE(reader.waitStarted());
    ASSERT_TRUE(waitUntilBlocked(reader.id()));
    (*writer->get())[1] = 2;
    writer = nullptr;
    EXPECT_TRUE(reader.waitHolding());
    EXPECT_EQ(2, map.getSharedSession()->get()->at(1));
}
