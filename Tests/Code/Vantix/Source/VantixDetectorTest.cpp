// The detector against a simulated token on the bus: discovery, observers,
// the session-key callback and stopping.
#include "VantixDetector.h"

#include "wq/WQTokenManager.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Exception.h>

#include "DetectorTestSupport.h"
#include "FakeWQToken.h"
#include "HexText.h"
#include "ThreadProbe.h"

#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using trevalk::Smartcard::VantixDetector;
using trevalk::Smartcard::Vantix::WQTokenManager;
using trevalk::test::Events;
using trevalk::test::makeObserver;
using namespace std::chrono_literals;

namespace
{
// The link key that pairWithStoredKey makes the firmware accept.
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
// How the simulated token appears in log lines: its name, a space, then its MAC.
const std::string kTokenText = "VTX-0001 D1:E2:F3:A4:B5:C6";

class VantixDetectorTest : public trevalk::test::DetectorTest
{
protected:
    /// The token accepts kStoredKey, which the callback has stored.
    void pairWithStoredKey()
    {
        // The firmware's key and the callback's stored key are the same. Load alone then succeeds,
        // and no sync is asked for.
        token->firmware().setCurrentKey(kStoredKey);
        keys->storedKey = kStoredKey;
    }

    // Counts the commands the firmware received with this code, whether sent in clear or
    // encrypted.
    std::size_t commandCount(std::uint8_t code) const
    {
        std::size_t count = 0;
        for (const auto& c : token->firmware().seenCommands())
            count += c.code == code ? 1 : 0;
        return count;
    }

    /// Runs a detector until the token is set up with a callback that has
    /// stored this key, and checks that another thread could not take the
    /// callback's write lock during any of the session-key calls.
    void expectCallsUnderTheWriteLock(const std::string& stored, const Events& expectedCalls);

    // Gives the same "(0x…)" form as the "calling token observer" lines, so a line can be matched
    // to its observer.
    static std::string addressOf(const void* object)
    {
        return "(0x" + trevalk::test::hexFromNumber(reinterpret_cast<std::uintptr_t>(object)) + ")";
    }
};

TEST_F(VantixDetectorTest, FoundTokenIsSetUpAndReportedToTwoObserversInOrder)
{
    // The versions appear in the log split by nibble: 0x13 becomes "1.3" and 0x20 becomes "2.0".
    options.settings.firmwareVersion = 0x13;
    options.settings.hardwareVersion = 0x20;
    startToken();
    auto first = makeObserver("A");
    auto second = makeObserver("B");
    VantixDetector detector;
    detector.addTokenObserver(first);
    detector.addTokenObserver(second);
    Poco::SharedPtr<trevalk::test::ScriptedKeys> replaced(new trevalk::test::ScriptedKeys());
    // The second call replaces the first callback, so `replaced` must never be called.
    detector.setSessionKeyCallback(replaced);
    detector.setSessionKeyCallback(keys);
    detector.start();
    // The second start makes no second task: there is one handshake, on thread
    // VantixDetectorTask_1.
    detector.start();

    ASSERT_TRUE(first->waitFor({"A new"}));
    ASSERT_TRUE(second->waitFor({"B new"}));
    // One callback task for each observer, created in registration order.
    EXPECT_EQ(Events{"VantixDetectorCallbackTask_1"}, first->threads());
    EXPECT_EQ(Events{"VantixDetectorCallbackTask_2"}, second->threads());
    const Events calling = log.recordsWith("calling token observer (");
    ASSERT_EQ(2u, calling.size());
    EXPECT_NE(std::string::npos, calling[0].find(addressOf(first.get()))) << calling[0];
    EXPECT_NE(std::string::npos, calling[1].find(addressOf(second.get()))) << calling[1];

    // The second start made no second task: one handshake, on the first task's thread.
    EXPECT_EQ((Events{"load", "sync VTX-0001"}), keys->calls());
    EXPECT_EQ((Events{"VantixDetectorTask_1", "VantixDetectorTask_1"}), keys->threads());
    EXPECT_TRUE(replaced->calls().empty()) << "only the last callback set is called";
    // The order of the handshake's commands as the firmware saw them: one clear command, then five
    // encrypted ones.
    EXPECT_EQ(
        (Events{"65 clear", "10 encrypted", "10 encrypted", "30 encrypted", "20 encrypted", "25 encrypted"}),
        seenCommands());
    EXPECT_EQ(1u, log.count("Discover new TVWQToken peripheral (" + kTokenText + ")"));
    EXPECT_EQ(1u, log.count("Create new TVWQtoken by name (VTX-0001)"));
    EXPECT_EQ(1u, log.count("Session key has been confirmed by the tvToken(" + kTokenText + ")"));
    EXPECT_EQ(1u, log.count("TVWQToken serial(VTX0001) firmware ver(1.3) hardware ver(2.0) was be created"));
    EXPECT_EQ(1u, log.count("Connection is established for peripheral (" + kTokenText + ")"));
    EXPECT_TRUE(WQTokenManager::instance().getToken());
}

TEST_F(VantixDetectorTest, TokenLeavingAndReenteringRangeIsReportedWithoutANewSecureSession)
{
    startToken();
    pairWithStoredKey();
    auto throwing = makeObserver("A");
    // This observer throws from every call. The test checks that later events still reach it.
    throwing->setThrowing(true);
    VantixDetector detector;
    detector.addTokenObserver(throwing);
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(throwing->waitFor({"A new"}));
    // The token object is kept so the test can show that re-entering range reuses the same object.
    const auto current = WQTokenManager::instance().getToken();
    ASSERT_TRUE(current);

    // Registered after the connection: hears what follows, nothing replayed.
    auto later = makeObserver("B");
    // Added after "new" was already reported. Only the following events reach it; nothing is
    // replayed.
    detector.addTokenObserver(later);
    token->peripheral().leaveRange();
    ASSERT_TRUE(later->waitFor({"B removed"}));
    token->peripheral().enterRange();
    ASSERT_TRUE(later->waitFor({"B removed", "B new"}));
    ASSERT_TRUE(throwing->waitFor({"A new", "A removed", "A new"}))
        << "an observer that throws is still called";
    EXPECT_EQ(1u, log.count("Connection is lost for peripheral (" + kTokenText + ")"));

    // Re-entry opens no second secure session, and the stored key is loaded only once.
    EXPECT_EQ(1u, commandCount(0x65)) << "no new secure session";
    EXPECT_EQ(Events{"load"}, keys->calls());
    EXPECT_EQ(current, WQTokenManager::instance().getToken()) << "the same token object";
    std::uint8_t version = 0;
    // Reading through the kept object after re-entry shows the existing link key still works.
    current->getHardwareVersion(version);
    EXPECT_EQ(0x10, version) << "the link key still works";
}

// A hook that runs inside a session-key call: it asks for the callback's write
// lock on another thread and records whether that thread got it within 100 ms.
class LockProbe
{
public:
    // The detector must outlive the setter threads, which call into it. In
    // expectCallsUnderTheWriteLock the probe is declared after the detector, so the probe is
    // destroyed and joins its threads first.
    explicit LockProbe(VantixDetector& detector, Poco::SharedPtr<VantixDetector::SessionKeyCallback> callback)
        : mDetector(detector), mCallback(callback)
    {
    }
    ~LockProbe()
    {
        for (auto& t : mSetters)
            t.join();
    }
    // Starts a thread that calls setSessionKeyCallback, waits for that thread's id, then waits
    // until the thread is blocked. It records true only if the thread blocked without returning,
    // meaning the lock was held during the callback call that ran this probe.
    void probe()
    {
        // Kept in shared pointers because the setter thread outlives this call's frame.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto setterId = std::make_shared<std::atomic<DWORD>>(0);
        mReturned.push_back(returned);
        mSetters.emplace_back(
            [this, returned, setterId]
            {
                *setterId = GetCurrentThreadId();
                mDetector.setSessionKeyCallback(mCallback);
                *returned = true;
            });
        const bool started = trevalk::test::waitFor([&] { return setterId->load() != 0; });
        mBlockedInside.push_back(started && trevalk::test::waitUntilBlocked(*setterId) && !*returned);
    }
    std::vector<bool> blockedInside() const { return mBlockedInside; }
    // True once every setter has returned, that is, once each one got the lock after its callback
    // call ended.
    bool allReturned() const
    {
        for (const auto& r : mReturned)
            if (!*r)
                return false;
        return true;
    }

private:
    VantixDetector& mDetector;
    Poco::SharedPtr<VantixDetector::SessionKeyCallback> mCallback;
    std::vector<std::thread> mSetters;
    std::vector<std::shared_ptr<std::atomic<bool>>> mReturned;
    std::vector<bool> mBlockedInside;
};

// A stored key that differs from kStoredKey makes the token refuse it, so load is followed by
// sync.
void VantixDetectorTest::expectCallsUnderTheWriteLock(const std::string& stored, const Events& expectedCalls)
{
    startToken();
    token->firmware().setCurrentKey(kStoredKey);
    keys->storedKey = stored;
    auto observer = makeObserver("A");
    VantixDetector detector;
    LockProbe probe(detector, keys);
    // Each load or sync call runs one probe while it is inside the callback.
    keys->onLoad = [&] { probe.probe(); };
    keys->onSync = [&] { probe.probe(); };
    detector.addTokenObserver(observer);
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(observer->waitFor({"A new"}));

    EXPECT_EQ(expectedCalls, keys->calls());
    // Expects one probe per expected call, and every probe found its setter blocked.
    EXPECT_EQ(std::vector<bool>(expectedCalls.size(), true), probe.blockedInside());
    EXPECT_TRUE(BleTest::waitFor([&] { return probe.allReturned(); }))
        << "the setter got the lock after the call";
}

TEST_F(VantixDetectorTest, StoredKeyIsLoadedWithTheCallbackWriteLockHeld)
{
    expectCallsUnderTheWriteLock(kStoredKey, {"load"});
}

TEST_F(VantixDetectorTest, NewKeyAfterARefusalIsAskedForWithTheCallbackWriteLockHeld)
{
    expectCallsUnderTheWriteLock("FEDCBA9876543210FEDCBA9876543210", {"load", "sync VTX-0001"});
}

// Both callback calls throw. Each scan cycle then asks for load and then sync, and stops before
// any token is set up.
TEST_F(VantixDetectorTest, ThrowingCallbackWithoutFallbackKeyStopsTheHandshakeUntilTheNextScan)
{
    startToken();
    keys->onLoad = [] { throw trevalk::IOException("no key store"); };
    keys->onSync = [] { throw trevalk::IOException("no tray program"); };
    auto observer = makeObserver("A");
    {
        VantixDetector detector;
        detector.addTokenObserver(observer);
        detector.setSessionKeyCallback(keys);
        detector.start();
        // Four calls means two full cycles. Leaving the block destroys the detector, so no third
        // cycle starts.
        ASSERT_TRUE(keys->waitForCalls(4));
    }
    EXPECT_EQ((Events{"load", "sync VTX-0001", "load", "sync VTX-0001"}), keys->calls())
        << "asked again at the next scan, and no scan after the stop";
    // The failed load counts as no stored key: the secure session offers the
    // MD5 digest of the empty text.
    const auto seen = token->firmware().seenCommands();
    ASSERT_FALSE(seen.empty());
    // The only commands the firmware receives are of code 0x65, one per cycle.
    EXPECT_EQ(0x65, seen[0].code);
    EXPECT_NE(
        std::string::npos,
        trevalk::test::hexFromBytes(seen[0].payload).find("D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E"));
    for (const auto& c : seen)
        EXPECT_EQ(0x65, c.code) << "nothing after the refused secure session";

    const Events errors = log.recordsWith("Error synchronizing session key.");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(std::string::npos, errors[0].find(", Error")) << errors[0];
    // At least one "not created" line per failed cycle.
    EXPECT_GE(log.count("TVWQToken was not been created"), 2u);
    // The load's exception text never appears in the log.
    EXPECT_FALSE(log.contains("no key store")) << "a failed load is dropped silently";
    EXPECT_TRUE(observer->events().empty());
    EXPECT_FALSE(WQTokenManager::instance().getToken());
}

TEST_F(VantixDetectorTest, ThrowingCallbackWithFallbackKeyGoesOnWithThatKey)
{
    trevalk::Logger::setLogLevel(8);
    startToken();
    // Derives the key the way a user-typed session key would be derived: from 123456 and the
    // token's name.
    const std::string fallback = trevalk::test::deriveKey("123456", "VTX-0001");
    keys->onSync = [] { throw trevalk::IOException("no tray program"); };
    auto observer = makeObserver("A");
    VantixDetector detector(fallback);
    detector.addTokenObserver(observer);
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(observer->waitFor({"A new"}));

    EXPECT_EQ((Events{"load", "sync VTX-0001"}), keys->calls());
    EXPECT_EQ(1u, log.count("Error synchronizing session key."));
    const auto seen = token->firmware().seenCommands();
    ASSERT_GE(seen.size(), 2u);
    // The second command, of code 0x10, carries the fallback key as the new key.
    EXPECT_EQ(0x10, seen[1].code);
    EXPECT_EQ(fallback, seen[1].keyText) << "the new key is the fallback key";
    EXPECT_EQ(1u, log.count("Session key has been confirmed by the tvToken(" + kTokenText + ")"));
    EXPECT_FALSE(log.contains(fallback)) << "the fallback key is never logged, not even in trace lines";
    // With trace lines captured, the returns line shows the synchronization call ended with true.
    EXPECT_TRUE(log.contains("returns (bool)true = true"));
}

TEST_F(VantixDetectorTest, FallbackKeyMustHave32Characters)
{
    // Any length other than 32 is refused, including 31 and the empty string.
    EXPECT_THROW(VantixDetector(std::string(31, 'A')), trevalk::InvalidParameterException);
    EXPECT_THROW(VantixDetector(std::string{}), trevalk::InvalidParameterException);
    EXPECT_NO_THROW(VantixDetector(std::string(32, 'A')));
}

TEST_F(VantixDetectorTest, FailedCycleIsLoggedAndTheNextCycleFindsTheToken)
{
    startToken();
    pairWithStoredKey();
    std::atomic<int> loads{0};
    // Only the first load throws. A std::runtime_error is not handled by the task, so that whole
    // cycle fails and the next cycle, a second later, succeeds.
    keys->onLoad = [&]
    {
        if (++loads == 1)
            throw std::runtime_error("key store crashed");
    };
    auto observer = makeObserver("A");
    VantixDetector detector;
    detector.addTokenObserver(observer);
    detector.setSessionKeyCallback(keys);
    detector.start();
    // The wait is longer than the default to cover the failed cycle plus the pause before the next
    // one.
    ASSERT_TRUE(observer->waitFor({"A new"}, 15000ms));

    const Events failures =
        log.recordsWith("Error scanning for TVWQToken (std::exception: 'key store crashed')");
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].find(", Error")) << failures[0];
    EXPECT_EQ((Events{"load", "load"}), keys->calls());
}

TEST_F(VantixDetectorTest, SerialNumberFailureStillSetsTheTokenUp)
{
    startToken();
    pairWithStoredKey();
    // Makes the firmware answer command 0x30 with status 2. The test expects one smart-card error
    // and no "was be created" line, yet a token is still kept.
    token->firmware().setForcedStatus(0x30, 2);
    auto observer = makeObserver("A");
    VantixDetector detector;
    detector.addTokenObserver(observer);
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(observer->waitFor({"A new"}));

    const Events errors = log.recordsWith("Smart-card error");
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(", Error")) << errors[0];
    EXPECT_FALSE(log.contains("was be created"));
    EXPECT_TRUE(WQTokenManager::instance().getToken());
}

TEST_F(VantixDetectorTest, StopDuringTheSleepStartsNoFurtherScan)
{
    startToken();
    // Every cycle finds the token and tries a handshake, which the missing new key ends.
    keys->onSync = [] { throw trevalk::IOException("no tray program"); };
    {
        VantixDetector detector;
        detector.setSessionKeyCallback(keys);
        detector.start();
        // The first cycle has ended once the "not created" line appears.
        ASSERT_TRUE(
            BleTest::waitFor([&] { return log.contains("TVWQToken was not been created"); }, 10000ms));
        // Now in the next cycle's one-second wait.
    }
    // Only the first cycle's secure session reached the token.
    EXPECT_EQ(1u, commandCount(0x65));
    EXPECT_EQ((Events{"load", "sync VTX-0001"}), keys->calls());
    // Stopping during the wait cancels the service task with this message.
    EXPECT_TRUE(log.contains("service task canceled: 'service task cancelled while waiting'"));

    // Destroyed during its first wait: nothing reaches the token at all.
    {
        VantixDetector detector;
        detector.setSessionKeyCallback(keys);
        detector.start();
    }
    EXPECT_EQ(1u, commandCount(0x65));
}

// A second separates scans, and destroying the detector cuts the wait short.
TEST_F(VantixDetectorTest, CyclesAreAboutOneSecondApartAndAStopEndsTheWaitAtOnce)
{
    // Captures at the trace level so that "-->" entry lines for scan are recorded with their
    // times.
    trevalk::test::LogCapture trace{8};
    const std::string scan = "--> trevalk::Smartcard::Vantix::WQTokenManager::scan";
    auto detector = std::make_unique<VantixDetector>();
    detector->start();
    ASSERT_TRUE(trevalk::test::waitFor([&] { return trace.count(scan) >= 2; }, 10000ms));
    // The wait between two scans is not cut short: the times at which the two
    // scan lines were made, a second apart less the clocks' resolution.
    const std::vector<Poco::Timestamp> scans = trace.timesOf(scan);
    ASSERT_LE(2u, scans.size());
    // 990 ms is one second less 10 ms allowed for clock resolution.
    EXPECT_GE(scans[1] - scans[0], 990 * Poco::Timespan::MILLISECONDS);

    // Stopped in or just before the next one-second wait: the stop does not
    // sit out the rest of it.
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the detector must finish well inside the one-second wait.
    detector.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 900ms);
    // Exactly two scans: none starts after the stop.
    EXPECT_EQ(2u, trace.count(scan)) << "no scan after the stop";
}

TEST_F(VantixDetectorTest, StopDuringAScanWaitsForTheOpenSessionKeyDialog)
{
    startToken();
    std::mutex dialogLock;
    std::condition_variable dialogChanged;
    bool answered = false;
    // Sync blocks until `answered` is set, as an open dialog would.
    keys->onSync = [&]
    {
        std::unique_lock<std::mutex> lock(dialogLock);
        dialogChanged.wait(lock, [&] { return answered; });
    };
    auto observer = makeObserver("A");
    auto detector = std::make_unique<VantixDetector>();
    detector->addTokenObserver(observer);
    detector->setSessionKeyCallback(keys);
    detector->start();
    // Two calls, load then sync, mean the task is now blocked inside sync.
    ASSERT_TRUE(keys->waitForCalls(2));

    std::atomic<bool> destroyed{false};
    std::atomic<DWORD> destroyerId{0};
    std::thread destroyer(
        [&]
        {
            destroyerId = GetCurrentThreadId();
            detector.reset();
            destroyed = true;
        });
    ASSERT_TRUE(trevalk::test::waitFor([&] { return destroyerId.load() != 0; }));
    // The destroying thread blocks in the detector's destructor while sync is still open.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(destroyerId));
    EXPECT_FALSE(destroyed.load()) << "waits for the dialog";
    {
        std::lock_guard<std::mutex> lock(dialogLock);
        answered = true;
    }
    dialogChanged.notify_all();
    // Answering the dialog lets the handshake finish, and then the destructor returns.
    EXPECT_TRUE(BleTest::waitFor([&] { return destroyed.load(); }));
    destroyer.join();

    // The answered dialog finished its handshake; no cycle followed it.
    EXPECT_EQ(1u, log.count("Session key has been confirmed by the tvToken(" + kTokenText + ")"));
    EXPECT_EQ((Events{"load", "sync VTX-0001"}), keys->calls());
    EXPECT_EQ(1u, commandCount(0x65));
    // The observer received no "new" call before the detector was gone.
    EXPECT_TRUE(observer->events().empty()) << "the connection was never reported";
}

// Null arguments throw NullPointerException, with a message naming the parameter.
TEST(VantixDetectorArgumentsTest, EmptyObserverOrCallbackIsRefused)
{
    VantixDetector detector;
    try
    {
        detector.addTokenObserver(nullptr);
        ADD_FAILURE() << "no exception";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("observer is null", e.what());
    }
    try
    {
        detector.setSessionKeyCallback(nullptr);
        ADD_FAILURE() << "no exception";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("sessionKeyCallback is null", e.what());
    }
}

} // namespace
