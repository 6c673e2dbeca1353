// Test helpers for the detector: an observer and a session-key callback that
// record what they are called with (and on which thread), and a fixture with
// a simulated token on a private bus.
//
//   class MyTest : public trevalk::test::DetectorTest {};
//   TEST_F(MyTest, Finds)
//   {
//       auto observer = makeObserver("A");
//       VantixDetector detector;
//       detector.addTokenObserver(observer);
//       detector.setSessionKeyCallback(keys);   // derives the key the token displays
//       detector.start();
//       ASSERT_TRUE(observer->waitFor({"A new"}));
//   }
#pragma once

#include "VantixDetector.h"
#include "wq/WQTokenManager.h"
#include "wq/device/IWQToken.h"

#include "BleTestSupport.h"
#include "LinkKeyDerivation.h"
#include "LogCapture.h"
#include "SimulatedToken.h"
#include "TokenTestSupport.h"

#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

using Events = std::vector<std::string>;

/// The name of the task that runs on the calling thread: a pooled thread is
/// named after its task, followed by " (" and the pool's own thread name.
/// Empty for threads Poco did not start.
inline std::string currentThreadName()
{
    Poco::Thread* thread = Poco::Thread::current();
    if (thread == nullptr)
        return std::string();
    const std::string name = thread->getName();
    return name.substr(0, name.find(" ("));
}

/// A list of events that several threads append to and a test waits on.
class EventLog
{
public:
    void add(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mEvents.push_back(event);
        }
        mChanged.notify_all();
    }
    Events events() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mEvents;
    }
    /// Waits until the list holds at least count events.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Events mEvents;
};

/// Records "<name> new" / "<name> removed" and the thread of each call.
class RecordingObserver : public Smartcard::VantixDetector::Observer
{
public:
    explicit RecordingObserver(std::string name) : mName(std::move(name)) {}

    void handleNewToken() override { record("new"); }
    void handleRemovedToken() override { record("removed"); }

    Events events() const { return mLog.events(); }
    Events threads() const { return mThreads.events(); }
    /// Waits until the observer has heard at least these events and then
    /// compares them (order included).
    testing::AssertionResult waitFor(const Events& expected,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        mLog.waitForCount(expected.size(), timeout);
        const Events seen = mLog.events();
        if (seen == expected)
            return testing::AssertionSuccess();
        std::string text;
        for (const auto& e : seen)
            text += "[" + e + "] ";
        return testing::AssertionFailure() << mName << " heard " << text;
    }
    /// Throw from every call after recording it.
    void setThrowing(bool throwing) { mThrowing = throwing; }

private:
    void record(const std::string& what)
    {
        mThreads.add(currentThreadName());
        mLog.add(mName + " " + what);
        if (mThrowing)
            throw std::runtime_error("observer failed");
    }

    std::string mName;
    EventLog mLog;
    EventLog mThreads;
    std::atomic<bool> mThrowing{false};
};

inline Poco::SharedPtr<RecordingObserver> makeObserver(const std::string& name)
{
    return Poco::SharedPtr<RecordingObserver>(new RecordingObserver(name));
}

/// Answers as the driver's callback does: the stored key, and after a refusal
/// the key derived from what the user types for the token's name. Records
/// each call as "load" / "sync <name>"; hooks run inside the call (on the
/// detector's service thread) before it answers and may throw.
class ScriptedKeys : public Smartcard::VantixDetector::SessionKeyCallback
{
public:
    std::string storedKey;
    std::string typedKey;
    std::function<void()> onLoad;
    std::function<void()> onSync;

    std::string loadSessionKey() override
    {
        mCalls.add("load");
        mThreads.add(currentThreadName());
        if (onLoad)
            onLoad();
        return storedKey;
    }
    std::string syncSessionKey(const std::string& name) override
    {
        mCalls.add("sync " + name);
        mThreads.add(currentThreadName());
        if (onSync)
            onSync();
        const std::string key = deriveKey(typedKey, name);
        storedKey = key;
        return key;
    }

    Events calls() const { return mCalls.events(); }
    Events threads() const { return mThreads.events(); }
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        return mCalls.waitForCount(count, timeout);
    }

private:
    EventLog mCalls;
    EventLog mThreads;
};

/// A simulated token in range on a private bus (displaying "123456"), every
/// logger at debug level into a capture, and a callback that knows the
/// displayed key. The token manager is process-wide: each test runs in a
/// process of its own.
class DetectorTest : public testing::Test
{
protected:
    DetectorTest() : environment(bus.path())
    {
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
        keys->typedKey = options.settings.displayedKey;
    }
    ~DetectorTest() override { Smartcard::Vantix::WQTokenManager::instance().setToken(nullptr); }

    /// Creates the token and brings it into range.
    Simulator::SimulatedToken& startToken()
    {
        token = std::make_unique<Simulator::SimulatedToken>(options);
        token->start();
        return *token;
    }

    /// The commands the token received, as "65 clear" or "10 encrypted".
    Events seenCommands() const { return TokenTest::describeCommands(token->firmware().seenCommands()); }

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    Simulator::SimulatedToken::Options options;
    std::unique_ptr<Simulator::SimulatedToken> token;
    Poco::SharedPtr<ScriptedKeys> keys{new ScriptedKeys()};
    LogCapture log{7};
};

} // namespace test
} // namespace trevalk
