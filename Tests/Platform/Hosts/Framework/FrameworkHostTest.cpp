/*
 * Tests FrameworkHost end to end against the test driver library: start loads the library and
 * drives it through the framework callbacks, and control requests reach it either on the caller's
 * thread (send) or on the host's pool (submit). The driver writes each callback and behaviour into
 * a journal string exported from its library. Each fixture notes how long that journal already is,
 * so a test reads only the entries it caused. The host's diagnostics are collected in a
 * mutex-guarded list. The control codes pick driver behaviours that let the tests observe thread
 * use, cancellation and the order of teardown.
 */
#include "FrameworkHost.h"

#include "Sanitizer.h"
#include "winsmcrd.h"

#include "ThreadProbe.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using trevalk::platform::framework::FrameworkHost;
using trevalk::platform::framework::FrameworkHostSettings;
using trevalk::platform::framework::RequestCompletion;
using trevalk::platform::framework::RequestHandle;
using trevalk::test::threadCount;

namespace
{
// The control codes of Tests/Drivers/TestDriver.cpp.
const ULONG kEcho = 1;
// From the tests below: a parked request goes through OnCancel when its caller or the teardown
// cancels it, while a held one (kHold) never does; the teardown completes a held one as cancelled
// and reports it as still held by the driver.
const ULONG kPark = 2;
const ULONG kCompleteTwice = 3;
const ULONG kRendezvous = 4;
// Waits at a gate in the driver and only then parks as cancelable; the gate opens through
// TestDriverOpenGate (openGate) or through a kOpenGate request.
const ULONG kGatedPark = 5;
const ULONG kOpenGate = 6;
const ULONG kHold = 7;
const ULONG kThread = 8;

// The class that start asks the driver library for; the test of an unserved class keeps the first
// three fields and zeroes the last eight bytes.
const CLSID kTestDriverClass = {0x34B8DC04, 0x5743, 0x47E3, {0x89, 0xDB, 0x85, 0xA4, 0x46, 0x0E, 0x46, 0x7B}};
// Bound for waiting on submitted requests, so a request that never completes fails its test
// instead of hanging it.
const std::chrono::seconds kPatience(10);

// RTLD_NOLOAD only finds the library if it is already loaded, so this never loads it and gives an
// empty string when it is not loaded or lacks the export. The text is copied into a std::string
// before dlclose drops the reference this dlopen took.
std::string fullJournal()
{
    void* library = dlopen(TREVALK_TEST_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        return "";
    auto read = reinterpret_cast<const char* (*)()>(dlsym(library, "TestDriverJournal"));
    std::string text = read != nullptr ? read() : "";
    dlclose(library);
    return text;
}

// The journal is the library's, which stays loaded for the whole process.
size_t journalMark = 0;

// The part of the journal written since the current fixture was built; with a mark of 40 and a
// 65-character journal this is the last 25 characters.
std::string journal()
{
    return fullJournal().substr(journalMark);
}

// Polls until the entry appears anywhere after the mark; it gives false after 10 s, and callers
// ASSERT on it so that a missing entry ends the test.
bool waitForJournal(const std::string& entry)
{
    return trevalk::test::waitFor([&] { return journal().find(entry) != std::string::npos; },
                                  std::chrono::seconds(10));
}

// Opens the gate through the library's export, not through a request, so it works while the host
// is stopping and refuses requests. A failed ASSERT here returns only from this helper.
void openGate()
{
    void* library = dlopen(TREVALK_TEST_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library);
    auto open = reinterpret_cast<void (*)()>(dlsym(library, "TestDriverOpenGate"));
    ASSERT_NE(nullptr, open);
    open();
    dlclose(library);
}

// The kThread request returns the id of the thread that ran it as exactly sizeof(DWORD) bytes. Any
// failure or other length gives 0, which is why the callers also check that the id is not 0.
DWORD deliveringThread(const RequestCompletion& done)
{
    DWORD id = 0;
    if (done.status == S_OK && done.output.size() == sizeof id)
        std::memcpy(&id, done.output.data(), sizeof id);
    return id;
}

struct HostFixture : ::testing::Test
{
    // Taken before a test creates its host, so entries from earlier tests in the same process are
    // skipped.
    HostFixture() { journalMark = fullJournal().size(); }

    // The diagnostics lambda captures this, so the host must not outlive the fixture. It takes the
    // lock because pool threads may report while the test thread reads.
    FrameworkHostSettings settings(CLSID driverClass = kTestDriverClass)
    {
        FrameworkHostSettings result;
        result.driverLibrary = TREVALK_TEST_DRIVER;
        result.driverClass = driverClass;
        result.threads = 3;
        result.diagnostics = [this](const std::string& text)
        {
            std::lock_guard<std::mutex> guard(lock);
            reports.push_back(text);
        };
        return result;
    }

    bool reported(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& text : reports)
            if (text.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::mutex lock;
    std::vector<std::string> reports;
};
} // namespace

// Called before the baseline thread count, so any thread it starts is already counted and not
// taken for one the host left behind.
TEST_F(HostFixture, StartAndStopMakeTheFrameworkCallsInOrderAndLeaveNoThread)
{
    trevalk::test::startSanitizerThread();
    const size_t before = threadCount();
    {
        FrameworkHost host(settings());
        ASSERT_EQ(S_OK, host.start());
        EXPECT_TRUE(host.isStarted());
        EXPECT_TRUE(host.powerPolicyOwner());
        ASSERT_EQ(1u, host.deviceInterfaces().size());
        EXPECT_EQ(GUID_DEVINTERFACE_SMARTCARD_READER, host.deviceInterfaces()[0]);
        // DllMain 1 is the library's load. Start runs initialization, device add, hardware
        // preparation and D0 entry in this order.
        EXPECT_EQ("DllMain 1;OnInitialize;OnDeviceAdd;OnPrepareHardware;OnD0Entry;", journal());
        host.stop();
        EXPECT_FALSE(host.isStarted());
    }
    // The host's destructor runs after stop, and the rest of the sequence up to DllMain 0 (the
    // unload) follows the query-remove.
    EXPECT_EQ("DllMain 1;OnInitialize;OnDeviceAdd;OnPrepareHardware;OnD0Entry;"
              "OnQueryRemove;OnD0Exit;OnReleaseHardware;OnDeinitialize;~TestDriver;DllMain 0;",
              journal());
    // A joined thread leaves /proc/self/task a moment after its join returns.
    EXPECT_TRUE(trevalk::test::waitFor([&] { return threadCount() == before; }))
        << before << " threads before the host, " << threadCount() << " after";
    // A clean start and stop reports nothing. The host is gone by now, so reading without the lock
    // is not racy.
    EXPECT_TRUE(reports.empty());
}

TEST_F(HostFixture, AClassTheLibraryDoesNotServeFailsAndDetachesTheLibrary)
{
    const CLSID other = {0x34B8DC04, 0x5743, 0x47E3, {0, 0, 0, 0, 0, 0, 0, 0}};
    FrameworkHost host(settings(other));
    // Start fails with the class error, and the journal shows the library both loaded and
    // unloaded.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, host.start());
    EXPECT_FALSE(host.isStarted());
    EXPECT_EQ("DllMain 1;DllMain 0;", journal());
}

TEST_F(HostFixture, AMissingLibraryFails)
{
    FrameworkHostSettings missing = settings();
    missing.driverLibrary = "/nonexistent/libnothing.so";
    FrameworkHost host(missing);
    // The missing file maps to ERROR_MOD_NOT_FOUND, and a diagnostic containing "cannot load" is
    // reported.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), host.start());
    EXPECT_TRUE(reported("cannot load"));
}

TEST_F(HostFixture, RequestsCarryTheirBytesSynchronouslyAndAsynchronously)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());

    // Four input bytes with an output length of 3: the echo is cut to the output length, so the
    // output is {1, 2, 3} and the information is 3.
    const RequestCompletion echoed = host.send(kEcho, {1, 2, 3, 4}, 3);
    EXPECT_EQ(S_OK, echoed.status);
    EXPECT_EQ(3u, echoed.information);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), echoed.output);

    std::atomic<int> called{0};
    // Two input bytes with room for 16: the information is the 2 bytes actually echoed. The
    // callback counts only a matching output, so called == 1 checks both the delivery and the
    // bytes.
    RequestHandle handle = host.submit(kEcho, {7, 8}, 16,
                                       [&called](const RequestCompletion& done)
                                       {
                                           if (done.output == std::vector<BYTE>{7, 8})
                                               ++called;
                                       });
    ASSERT_TRUE(handle.waitFor(kPatience));
    EXPECT_EQ(1, called.load());
    EXPECT_EQ(2u, handle.completion().information);

    // Zero-length buffers reach the driver as missing memory.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), host.send(kEcho, {}, 4).status);
    // 0x310004 is IOCTL_SMARTCARD_POWER (see SmartcardConstantsTest), and the test driver answers
    // it with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), host.send(0x310004, {}, 0).status);
}

TEST_F(HostFixture, RequestsAreHandledInParallel)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    // Judging from these tests, a rendezvous request succeeds only when another one is in the
    // driver at the same time, so both succeed only if two pool threads serve them at once.
    RequestHandle first = host.submit(kRendezvous, {}, 0);
    RequestHandle second = host.submit(kRendezvous, {}, 0);
    EXPECT_EQ(S_OK, first.wait().status);
    EXPECT_EQ(S_OK, second.wait().status);
}

TEST_F(HostFixture, SendDeliversOnTheCallingThreadAndSubmitOnThePool)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    const DWORD self = GetCurrentThreadId();
    EXPECT_EQ(self, deliveringThread(host.send(kThread, {}, 4)));
    RequestHandle pooled = host.submit(kThread, {}, 4);
    const DWORD pool = deliveringThread(pooled.wait());
    EXPECT_NE(0u, pool);
    EXPECT_NE(self, pool);
    // Sends from several threads are in the driver at the same time.
    RequestCompletion first;
    // The second send must enter the driver while this one waits there, which shows that sends are
    // not serialized.
    std::thread other([&] { first = host.send(kRendezvous, {}, 0); });
    EXPECT_EQ(S_OK, host.send(kRendezvous, {}, 0).status);
    other.join();
    EXPECT_EQ(S_OK, first.status);
}

TEST_F(HostFixture, ASendThatTheDriverKeepsCompletesFromAnotherThread)
{
    // A parked send returns once another thread completes it: here the
    // host's teardown, which does not wait for the completion itself.
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    RequestCompletion parked;
    RequestCompletion held;
    std::thread parker([&] { parked = host.send(kPark, {}, 0); });
    std::thread holder([&] { held = host.send(kHold, {}, 0); });
    ASSERT_TRUE(waitForJournal("parked"));
    ASSERT_TRUE(waitForJournal("held"));
    // Stop completes both kept sends with ERROR_CANCELLED, which lets the two joins below return.
    host.stop();
    parker.join();
    holder.join();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), parked.status);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), held.status);
    const std::string calls = journal();
    // find gives npos, the largest value, for a missing entry, so this fails if OnCancel is
    // absent. OnCancel must come before the hardware is released.
    EXPECT_LT(calls.find("OnCancel"), calls.find("OnReleaseHardware")) << calls;
}

TEST_F(HostFixture, StopWaitsForASendStillInTheDriver)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    RequestCompletion gated;
    std::thread sender([&] { gated = host.send(kGatedPark, {}, 0); });
    ASSERT_TRUE(waitForJournal("at the gate"));
    std::atomic<DWORD> stopperId{0};
    std::thread stopper(
        [&]
        {
            stopperId = GetCurrentThreadId();
            host.stop();
        });
    ASSERT_TRUE(trevalk::test::waitFor([&] { return stopperId.load() != 0; }));
    // Checks that stop blocks while the gated send is still inside the driver.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(stopperId));
    ASSERT_TRUE(waitForJournal("OnD0Exit"));
    // D0 exit has already run, but the hardware is not released while the send is still in the
    // driver.
    EXPECT_EQ(std::string::npos, journal().find("OnReleaseHardware")) << journal();
    openGate();
    stopper.join();
    sender.join();
    // Marked cancelable after the gate, then cancelled by the teardown before
    // the hardware is released.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), gated.status);
    const std::string calls = journal();
    EXPECT_LT(calls.find("OnCancel"), calls.find("OnReleaseHardware")) << calls;
}

TEST_F(HostFixture, AParkedRequestIsCancelledByItsCallerOnce)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    RequestHandle parked = host.submit(kPark, {}, 0);
    ASSERT_TRUE(waitForJournal("parked"));
    // Another request is served while one is parked, and it does not complete the parked one.
    EXPECT_EQ(S_OK, host.send(kEcho, {1}, 1).status);
    EXPECT_FALSE(parked.isCompleted());
    parked.cancel();
    ASSERT_TRUE(parked.waitFor(kPatience));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), parked.completion().status);
    // A second cancel after completion must not reach the driver again; the search from first + 1
    // checks that OnCancel appears only once.
    parked.cancel();
    host.stop();
    const std::string calls = journal();
    const size_t first = calls.find("OnCancel");
    ASSERT_NE(std::string::npos, first) << calls;
    EXPECT_EQ(std::string::npos, calls.find("OnCancel", first + 1)) << calls;
}

TEST_F(HostFixture, ARequestCancelledBeforeItIsMarkedCancelableIsCancelledInsideMarkCancelable)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    RequestHandle gated = host.submit(kGatedPark, {}, 0);
    ASSERT_TRUE(waitForJournal("at the gate"));
    // The cancel is only recorded here, because the request is not yet cancelable, so it stays
    // incomplete until the driver marks it.
    gated.cancel();
    EXPECT_FALSE(gated.isCompleted());
    EXPECT_EQ(S_OK, host.send(kOpenGate, {}, 0).status);
    ASSERT_TRUE(gated.waitFor(kPatience));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), gated.completion().status);
    EXPECT_NE(std::string::npos, journal().find("OnCancel inside MarkCancelable")) << journal();
}

TEST_F(HostFixture, TeardownCancelsCancelableRequestsAndCompletesHeldOnes)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    RequestHandle parked = host.submit(kPark, {}, 0);
    RequestHandle held = host.submit(kHold, {}, 0);
    ASSERT_TRUE(waitForJournal("parked"));
    ASSERT_TRUE(waitForJournal("held"));
    host.stop();
    ASSERT_TRUE(parked.isCompleted());
    ASSERT_TRUE(held.isCompleted());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), parked.completion().status);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), held.completion().status);
    EXPECT_TRUE(reported("still held by the driver"));
    const std::string calls = journal();
    // The teardown's order: D0 exit, then cancelling what is still parked, then releasing the
    // hardware.
    EXPECT_LT(calls.find("OnD0Exit"), calls.find("OnCancel")) << calls;
    EXPECT_LT(calls.find("OnCancel"), calls.find("OnReleaseHardware")) << calls;
}

TEST_F(HostFixture, ASecondCompletionIsAnErrorOfTheHostNotACrash)
{
    FrameworkHost host(settings());
    ASSERT_EQ(S_OK, host.start());
    EXPECT_EQ(S_OK, host.send(kCompleteTwice, {}, 0).status);
    // The report of the second completion may come after send returns, so it is awaited for up to
    // 1 s.
    EXPECT_TRUE(trevalk::test::waitFor([&] { return reported("second time"); }, std::chrono::seconds(1)));
}

TEST_F(HostFixture, RequestsOutsideTheStartedStateAreRefused)
{
    FrameworkHost host(settings());
    // Send is refused with ERROR_NOT_READY both before start and after stop.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), host.send(kEcho, {1}, 1).status);
    ASSERT_EQ(S_OK, host.start());
    host.stop();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), host.send(kEcho, {1}, 1).status);
}
