/*
 * Tests how VantixDetectorObserver links token reports to the two parked presence requests and to
 * ActiveReaderConfig. handleNewToken sets the shared reader configuration and completes the
 * request parked in pendingIsPresentRequest. handleRemovedToken clears the configuration and
 * completes the request in pendingIsAbsentRequest. Displaced, cancelled, shut-down and racing
 * requests must each be completed exactly once with their references released. Both slots and the
 * configuration are global, so the fixture cleans them up after every test.
 */
#include "VantixDetectorObserver.h"

#include "ActiveReaderConfig.h"
#include "PendingRequests.h"

#include "FakeIoRequest.h"
#include "HostedDeviceSupport.h"
#include "PresenceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using trevalk::test::FakeIoRequest;
using trevalk::test::park;
using namespace trevalk::windows::pcsc;

namespace
{
// Status for every request that is completed by cancellation rather than by a token report.
const HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// A correct completion happens once, with the given status, zero information, no references left
// and no misuse recorded by the fake.
void expectCompletedOnce(const FakeIoRequest& request, HRESULT status)
{
    EXPECT_EQ(1u, request.completionCount());
    EXPECT_EQ(status, request.status());
    EXPECT_EQ(0u, request.information());
    EXPECT_TRUE(request.released()) << request.references() << " references left";
    EXPECT_EQ(0u, request.violations());
}

class VantixDetectorObserverTest : public ::testing::Test
{
protected:
    // Runs after each test so that a request parked but never completed cannot reach the next
    // test, and so that the next test starts with no configuration set.
    ~VantixDetectorObserverTest() override
    {
        cancelParkedRequests();
        ActiveReaderConfig::reset();
    }
    VantixDetectorObserver observer;
};
} // namespace

TEST_F(VantixDetectorObserverTest, ANewTokenSetsTheHolderAndCompletesTheParkedIsPresentRequest)
{
    FakeIoRequest present;
    FakeIoRequest absent;
    park(pendingIsPresentRequest, present);
    park(pendingIsAbsentRequest, absent);
    EXPECT_EQ(0u, present.completionCount());
    EXPECT_FALSE(ActiveReaderConfig::isSet());

    observer.handleNewToken();
    EXPECT_TRUE(ActiveReaderConfig::isSet());
    EXPECT_EQ(1, ActiveReaderConfig::get()->getValue());
    expectCompletedOnce(present, S_OK);
    EXPECT_TRUE(pendingIsPresentRequest.isEmpty());
    // The is-absent request waits for the removal.
    EXPECT_EQ(0u, absent.completionCount());

    // A second report finds the slot empty and replaces the configuration.
    const auto first = ActiveReaderConfig::get();
    observer.handleNewToken();
    EXPECT_NE(first.get(), ActiveReaderConfig::get().get());
    EXPECT_EQ(1u, present.completionCount());

    observer.handleRemovedToken();
    EXPECT_FALSE(ActiveReaderConfig::isSet());
    expectCompletedOnce(absent, S_OK);
    // A holder copy taken before the removal stays usable.
    EXPECT_EQ(1, first->getValue());
}

TEST_F(VantixDetectorObserverTest, ADisplacedParkedRequestIsCancelledNotOrphaned)
{
    // Parked by the device's presence handlers, as the framework hands them
    // over; the report then completes the request that took the slot.
    trevalk::test::HostedDevice host;
    // Each case parks two requests through the device handler. The second takes the slot, so the
    // first must be cancelled at once and the second must be completed only by the matching
    // report.
    CMyDevice& device = host.myDevice();
    const struct
    {
        const char* name;
        bool tokenBefore;
        void (CMyDevice::*handler)(IWDFIoRequest*, SIZE_T, SIZE_T);
        std::function<void()> report;
    } cases[] = {
        {"is present", false, &CMyDevice::vIoSmartCardIsPresent, [&] { observer.handleNewToken(); }},
        {"is absent", true, &CMyDevice::vIoSmartCardIsAbsent, [&] { observer.handleRemovedToken(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // For the is-absent case, a token is reported first so that the removal report follows a
        // new-token report.
        if (c.tokenBefore)
            observer.handleNewToken();
        FakeIoRequest earlier;
        FakeIoRequest later;
        (device.*c.handler)(&earlier, 0, 0);
        ASSERT_EQ(0u, earlier.completionCount()) << "parked";
        (device.*c.handler)(&later, 0, 0);
        expectCompletedOnce(earlier, kCancelled);
        EXPECT_EQ(0u, later.completionCount());

        c.report();
        expectCompletedOnce(later, S_OK);
        EXPECT_EQ(1u, earlier.completionCount());
    }
    EXPECT_TRUE(host.reports.empty());
}

TEST_F(VantixDetectorObserverTest, ACancelledParkedRequestIsCompletedOnceAndLeavesItsSlot)
{
    FakeIoRequest request;
    park(pendingIsAbsentRequest, request);
    // Cancelling a parked request completes it at once and empties its slot, so the later removal
    // report finds nothing to complete.
    request.cancel();
    expectCompletedOnce(request, kCancelled);
    EXPECT_TRUE(pendingIsAbsentRequest.isEmpty());
    observer.handleRemovedToken();
    EXPECT_EQ(1u, request.completionCount());
}

TEST_F(VantixDetectorObserverTest, ARequestCancelledBeforeParkingIsCompletedFromWithinMarkCancelable)
{
    // The framework runs the cancel callback on the parking thread, inside
    // MarkCancelable and so inside pendingRequestsLock.
    FakeIoRequest request;
    // The request is cancelled before it is parked; park must still complete it with kCancelled
    // and leave the slot empty.
    request.cancel();
    park(pendingIsPresentRequest, request);
    expectCompletedOnce(request, kCancelled);
    EXPECT_TRUE(pendingIsPresentRequest.isEmpty());
}

TEST_F(VantixDetectorObserverTest, ShutdownCancelsBothParkedRequests)
{
    FakeIoRequest present;
    FakeIoRequest absent;
    park(pendingIsPresentRequest, present);
    park(pendingIsAbsentRequest, absent);
    // The same call that the fixture's destructor makes.
    cancelParkedRequests();
    expectCompletedOnce(present, kCancelled);
    expectCompletedOnce(absent, kCancelled);
}

TEST_F(VantixDetectorObserverTest, ACancellationRacingACompletionCompletesExactlyOnce)
{
    std::size_t cancelledCount = 0;
    std::size_t presentCount = 0;
    // Repeats the race 500 times, each time with a fresh request and a reset configuration, so the
    // new-token report always finds the request parked.
    for (int round = 0; round < 500; ++round)
    {
        std::unique_ptr<FakeIoRequest> request(new FakeIoRequest());
        ActiveReaderConfig::reset();
        park(pendingIsPresentRequest, *request);

        // Both threads spin on go so that cancel and handleNewToken start as close together as
        // possible.
        std::atomic<bool> go(false);
        std::thread canceller(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                request->cancel();
            });
        std::thread detector(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                observer.handleNewToken();
            });
        go = true;
        canceller.join();
        detector.join();

        // ASSERT ends the test at the first round that completes twice, leaves a reference or
        // records misuse.
        ASSERT_EQ(1u, request->completionCount()) << "round " << round;
        ASSERT_TRUE(request->released())
            << "round " << round << ": " << request->references() << " references";
        ASSERT_EQ(0u, request->violations()) << "round " << round;
        (request->status() == S_OK ? presentCount : cancelledCount)++;
    }
    // Both orders occur over the rounds on a machine with more than one core;
    // either way each request was completed once.
    EXPECT_EQ(500u, cancelledCount + presentCount);
}
