// The detector task's delegate operations, called directly as the token
// manager and the handshake call them.
#include "VantixDetectorTask.h"

#include "wq/WQTokenManager.h"
#include <trevalk/Exception.h>

#include "DetectorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

using trevalk::Smartcard::VantixDetector;
using trevalk::Smartcard::VantixDetectorTask;
using trevalk::Smartcard::Vantix::WQTokenManager;
using trevalk::test::Events;
using trevalk::test::LogCapture;
using trevalk::test::makeObserver;

namespace
{
// The text the task is expected to log for FakePeripheral: its name and MAC joined by one space.
// It sits inside the parentheses of each log line checked below.
const std::string kPeripheralText = "VTX-0009 AA:BB:CC:DD:EE:FF";
// Each key is 32 hex characters. The tests check that neither text ever reaches the log, so both
// must differ from any text that is logged.
const std::string kNewKey = "00112233445566778899AABBCCDDEEFF";
const std::string kFallbackKey = "FFEEDDCCBBAA99887766554433221100";

// A peripheral that is not the manager's own kind: the manager sets up no token for it.
struct FakePeripheral : WQTokenManager::WQTokenPeripheral
{
    // The name and MAC must match kPeripheralText. The peripheral always reports itself as
    // connected and ignores delegates, so the task sees only the calls the tests make directly.
    std::string name() const override { return "VTX-0009"; }
    std::string mac() const override { return "AA:BB:CC:DD:EE:FF"; }
    bool isConnected() const override { return true; }
    void addDelegate(Delegate*) override {}
    void removeDelegate(Delegate*) override {}
};

// Answers or fails as told.
struct Keys : VantixDetector::SessionKeyCallback
{
    // By default both calls return the empty string. Tests replace them with lambdas that answer
    // or throw.
    std::function<std::string()> load = [] { return std::string(); };
    std::function<std::string(const std::string&)> sync = [](const std::string&) { return std::string(); };
    std::string loadSessionKey() override { return load(); }
    std::string syncSessionKey(const std::string& name) override { return sync(name); }
};

// Every task reads the same observer list and callback holder. A test changes what an existing
// task sees by editing these two through their exclusive sessions.
class VantixDetectorTaskTest : public testing::Test
{
protected:
    // With no fallback given, the task has no key to fall back on when the callback fails.
    Poco::AutoPtr<VantixDetectorTask> makeTask(std::optional<std::string> fallback = std::nullopt)
    {
        return VantixDetectorTask::create(observers, holder, fallback);
    }
    // Replaces the callback in the shared holder under its exclusive session. A null pointer
    // leaves the holder empty, which is the "no callback set" case.
    void setKeys(Poco::SharedPtr<Keys> callback) { *holder->getExclusiveSession()->get() = callback; }

    LogCapture log{7};
    // The task reads this list when it notifies, not when it is created. Observers pushed after
    // makeTask are still called.
    Poco::SharedPtr<VantixDetectorTask::Observers> observers{new VantixDetectorTask::Observers()};
    Poco::SharedPtr<VantixDetectorTask::SessionKeyCallbackHolder> holder{
        new VantixDetectorTask::SessionKeyCallbackHolder()};
    FakePeripheral peripheral;
};

// Each create takes the next number of a counter for the whole process, so two creations in a row
// get consecutive suffixes.
TEST_F(VantixDetectorTaskTest, TaskNamesCountUpAcrossTheProcess)
{
    EXPECT_EQ("VantixDetectorTask_1", makeTask()->name());
    EXPECT_EQ("VantixDetectorTask_2", makeTask()->name());
}

TEST_F(VantixDetectorTaskTest, ConfirmationOutcomeIsLoggedByStatus)
{
    // Status 0 is logged at Debug, and 1 and 2 at Error with their own texts. Any other value,
    // such as 7, falls into the "unknown" text, which carries the number.
    const struct
    {
        int status;
        const char* level;
        std::string text;
    } rows[] = {
        {0, ", Debug ", "Session key has been confirmed by the tvToken(" + kPeripheralText + ")"},
        {1, ", Error ", "Session key has not been confirmed by the tvToken(" + kPeripheralText + ")"},
        {2, ", Error ", "Wrong format of session key  (" + kPeripheralText + ")"},
        {7, ", Error ", "Unknown status code of confirmation. StatusCode(7)  (" + kPeripheralText + ")"},
    };
    auto task = makeTask();
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.status);
        log.clear();
        int status = row.status;
        task->didConfirmSyncSK(peripheral, status);
        const Events lines = log.recordsWith(row.text);
        // Exactly one record has the expected text, and it is also the only record from the
        // detector logger. So each status produces a single line.
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(row.level)) << lines[0];
        EXPECT_EQ(1u, log.recordsWith("trevalk.VantixDetector").size()) << "one line and nothing else";
    }
}

TEST_F(VantixDetectorTaskTest, NewKeyComesFromTheCallbackOrTheFallbackKey)
{
    // Sync answers kNewKey only for the name VTX-0009. Getting the key back proves the task passed
    // the peripheral's name.
    const auto returning = []
    {
        Poco::SharedPtr<Keys> keys(new Keys());
        keys->sync = [](const std::string& name) { return name == "VTX-0009" ? kNewKey : std::string(); };
        return keys;
    };
    // Throws a trevalk IOException, the kind of failure the task handles by using the fallback key
    // or giving up.
    const auto throwing = []
    {
        Poco::SharedPtr<Keys> keys(new Keys());
        keys->sync = [](const std::string&) -> std::string { throw trevalk::IOException("no tray program"); };
        return keys;
    };
    // The rows trace as follows. An answering callback wins even when a fallback exists. A failure
    // with no fallback gives false, an empty key and an error line. A failure with a fallback
    // gives true and the fallback key, and the error line is still written. With no callback, the
    // fallback is not used and nothing is reported as an error.
    const struct
    {
        const char* name;
        Poco::SharedPtr<Keys> keys;
        std::optional<std::string> fallback;
        bool result;
        std::string key;
        bool errorLine;
    } rows[] = {
        {"callback answers", returning(), kFallbackKey, true, kNewKey, false},
        {"callback fails, no fallback key", throwing(), std::nullopt, false, "", true},
        {"callback fails, fallback key", throwing(), kFallbackKey, true, kFallbackKey, true},
        {"no callback set", nullptr, kFallbackKey, false, "", false},
    };
    // Raises the log level so that trace-level lines are captured too. The "no key is logged"
    // check then covers those lines as well.
    trevalk::Logger::setLogLevel(8);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        log.clear();
        setKeys(row.keys);
        // A new task is made for each row because the fallback key is fixed when the task is
        // created.
        auto task = makeTask(row.fallback);
        std::string key;
        EXPECT_EQ(row.result, task->willSyncSK(peripheral, key));
        EXPECT_EQ(row.key, key);
        // The "Synchronization" line is logged once in every row, whatever the outcome.
        EXPECT_EQ(1u, log.count("Synchronization new session key with (" + kPeripheralText + ")"));
        const Events errors = log.recordsWith("Error synchronizing session key.");
        EXPECT_EQ(row.errorLine ? 1u : 0u, errors.size());
        if (!errors.empty())
        {
            EXPECT_NE(std::string::npos, errors[0].find(", Error ")) << errors[0];
        }
        EXPECT_FALSE(log.contains(kNewKey) || log.contains(kFallbackKey)) << "no key is logged";
    }
}

TEST_F(VantixDetectorTaskTest, SessionKeyCallsWithoutAHolderAskNothing)
{
    // With no holder at all, willSyncSK returns false despite the fallback key, and willLoadSK
    // leaves the key untouched.
    auto task = VantixDetectorTask::create(observers, nullptr, kFallbackKey);
    std::string key = "unchanged";
    EXPECT_FALSE(task->willSyncSK(peripheral, key));
    task->willLoadSK(peripheral, key);
    EXPECT_EQ("unchanged", key);
}

TEST_F(VantixDetectorTaskTest, StoredKeyComesFromTheCallbackAndAFailureLeavesItAsItWas)
{
    Poco::SharedPtr<Keys> keys(new Keys());
    auto task = makeTask(kFallbackKey);
    std::string key;

    // Without a callback the key keeps its empty value.
    task->willLoadSK(peripheral, key);
    EXPECT_EQ("", key) << "no callback set";

    setKeys(keys);
    keys->load = [] { return kNewKey; };
    task->willLoadSK(peripheral, key);
    EXPECT_EQ(kNewKey, key);
    // The load line is logged for both calls, the one without a callback and the one with it,
    // hence the count of 2.
    EXPECT_EQ(2u, log.count("Load session key from storage for (" + kPeripheralText + ")"));

    key = "previous";
    // An InvalidDataException from load is swallowed. The key keeps its previous value, and no
    // error line is written.
    keys->load = []() -> std::string { throw trevalk::InvalidDataException("key not found"); };
    task->willLoadSK(peripheral, key);
    EXPECT_EQ("previous", key);
    EXPECT_EQ(0u, log.recordsWith(", Error ").size()) << "dropped without a line";

    // A std::runtime_error passes out of both willLoadSK and willSyncSK, unlike the trevalk
    // exceptions above.
    keys->load = []() -> std::string { throw std::runtime_error("not ours"); };
    EXPECT_THROW(task->willLoadSK(peripheral, key), std::runtime_error);
    keys->sync = [](const std::string&) -> std::string { throw std::runtime_error("not ours"); };
    EXPECT_THROW(task->willSyncSK(peripheral, key), std::runtime_error);
}

TEST_F(VantixDetectorTaskTest, EachObserverEntryGetsOneCallbackTaskInListOrder)
{
    auto a = makeObserver("A");
    auto b = makeObserver("B");
    auto task = makeTask();
    // With an empty list, notifying calls nothing and logs nothing.
    task->notifyObservers(true);
    EXPECT_EQ(0u, log.count("calling token observer ("));

    {
        auto session = observers->getExclusiveSession();
        session->get()->push_back(a);
        session->get()->push_back(b);
        // Observer a is pushed twice. Calls are made per list entry, not per distinct observer, so
        // a receives two calls for each notification.
        session->get()->push_back(a);
    }
    task->notifyObservers(true);
    ASSERT_TRUE(a->waitFor({"A new", "A new"}));
    ASSERT_TRUE(b->waitFor({"B new"}));
    // One "calling token observer" line is written per entry, with the observer's address in hex.
    EXPECT_EQ(3u, log.count("calling token observer (0x"));
    Events aThreads = a->threads();
    std::sort(aThreads.begin(), aThreads.end());
    // Callback task names count up in list order: entries 1 and 3 belong to a, and entry 2 to b.
    // a's thread names are sorted because its two calls may arrive in either order.
    EXPECT_EQ((Events{"VantixDetectorCallbackTask_1", "VantixDetectorCallbackTask_3"}), aThreads);
    EXPECT_EQ(Events{"VantixDetectorCallbackTask_2"}, b->threads());

    // Notifying with false sends each entry a "removed" call after the earlier "new" calls.
    task->notifyObservers(false);
    ASSERT_TRUE(b->waitFor({"B new", "B removed"}));
    ASSERT_TRUE(a->waitFor({"A new", "A new", "A removed", "A removed"}));
}

TEST_F(VantixDetectorTaskTest, ConnectionChangesAreLoggedAndReported)
{
    auto a = makeObserver("A");
    observers->getExclusiveSession()->get()->push_back(a);
    auto task = makeTask();
    // didConnected reports "new" and didDisconnected reports "removed" to the observers. Each also
    // writes one connection line.
    task->didConnected(peripheral);
    ASSERT_TRUE(a->waitFor({"A new"}));
    task->didDisconnected(peripheral);
    ASSERT_TRUE(a->waitFor({"A new", "A removed"}));
    EXPECT_EQ(1u, log.count("Connection is established for peripheral (" + kPeripheralText + ")"));
    EXPECT_EQ(1u, log.count("Connection is lost for peripheral (" + kPeripheralText + ")"));
}

TEST_F(VantixDetectorTaskTest, PeripheralWithoutATokenIsNotKept)
{
    // FakePeripheral is not the manager's kind. So didDiscover leaves connect false and no token
    // is kept, and the log shows the discovery line, the create line and the "not created" line,
    // in that order.
    auto task = makeTask();
    bool connect = false;
    task->didDiscover(peripheral, connect);
    EXPECT_FALSE(connect);
    EXPECT_FALSE(WQTokenManager::instance().getToken());
    const Events lines = log.recordsWith("trevalk.VantixDetector");
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("Discover new TVWQToken peripheral (" + kPeripheralText + ")"));
    EXPECT_NE(std::string::npos, lines[1].find("Create new TVWQtoken by name (VTX-0009)"));
    EXPECT_NE(std::string::npos, lines[2].find("TVWQToken was not been created"));
}

} // namespace
