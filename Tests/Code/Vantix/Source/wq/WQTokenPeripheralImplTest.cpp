/*
 * Checks how WQTokenPeripheralImpl calls its delegates: in the order they were added, once for
 * each registration, and on every setConnected call even when the state does not change. Recorder
 * delegates append to one shared log, so the order of calls can be read back as a string. The
 * other two tests check removal. removeDelegate must block while another thread is inside that
 * delegate. A delegate removed by an earlier delegate during the same notification must not be
 * called afterwards.
 */
#include "wq/WQTokenPeripheralImpl.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace trevalk::Smartcard::Vantix;
using namespace std::chrono_literals;

namespace
{
// Appends its name, then "+" or "-" from the peripheral's connection state, to a log it shares
// with other recorders, so one string shows the whole order of calls.
struct Recorder : WQTokenPeripheral::Delegate
{
    Recorder(std::string name, std::string& log) : mName(std::move(name)), mLog(log) {}
    void didChangeState(WQTokenPeripheral& peripheral) override
    {
        mLog += mName + (peripheral.isConnected() ? "+" : "-");
    }
    std::string mName;
    std::string& mLog;
};
} // namespace

TEST(WQTokenPeripheralImplTest, CallsDelegatesInOrderAlsoWhenUnchanged)
{
    std::string log;
    Recorder a("A", log), b("B", log);
    WQTokenPeripheralImpl p("path");
    EXPECT_FALSE(p.isConnected()) << "a new peripheral is not connected";
    p.addDelegate(&a);
    p.addDelegate(&b);
    // Adding a twice registers it twice, so one change calls A, then B, then A again.
    p.addDelegate(&a);
    p.setConnected(true);
    EXPECT_EQ("A+B+A+", log);
    log.clear();
    p.removeDelegate(&a);
    // The peripheral is already connected, yet this call still notifies, which gives the first B+.
    p.setConnected(true);
    p.setConnected(false);
    EXPECT_EQ("B+B-", log);
}

TEST(WQTokenPeripheralImplTest, RemoveWaitsForADelegateBeingCalled)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    struct Blocking : WQTokenPeripheral::Delegate
    {
        std::function<void()> body;
        void didChangeState(WQTokenPeripheral&) override { body(); }
    } blocking;
    // Marks inside and wakes the test, then keeps the notifier thread inside the delegate call
    // until the test sets release.
    blocking.body = [&]
    {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    WQTokenPeripheralImpl p("path");
    p.addDelegate(&blocking);
    std::thread notifier([&] { p.setConnected(true); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return inside; }));
    }
    std::atomic<DWORD> removerId{0};
    auto removed = std::async(std::launch::async,
                              [&]
                              {
                                  removerId = GetCurrentThreadId();
                                  p.removeDelegate(&blocking);
                              });
    ASSERT_TRUE(trevalk::test::waitFor([&] { return removerId.load() != 0; }));
    // The remover thread has to be seen blocked in removeDelegate, and its future must not be
    // ready, while the delegate is still running.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(removerId));
    EXPECT_EQ(std::future_status::timeout, removed.wait_for(0s)) << "returned while the delegate ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting release under the mutex before notifying means the delegate's wait cannot miss
        // the wake-up.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(std::future_status::ready, removed.wait_for(5s));
    notifier.join();
}

TEST(WQTokenPeripheralImplTest, ADelegateRemovedDuringACallIsNotCalledAfterwards)
{
    std::string log;
    WQTokenPeripheralImpl p("path");
    Recorder b("B", log);
    struct Remover : WQTokenPeripheral::Delegate
    {
        WQTokenPeripheralImpl* peripheral;
        Delegate* victim;
        std::string* log;
        void didChangeState(WQTokenPeripheral&) override
        {
            *log += "R";
            // The remover was added before b, so b would be called next in this same notification.
            // Removing b here must keep it from being called, which leaves only "R" in the log.
            peripheral->removeDelegate(victim);
        }
    } remover;
    remover.peripheral = &p;
    remover.victim = &b;
    remover.log = &log;
    p.addDelegate(&remover);
    p.addDelegate(&b);
    p.setConnected(true);
    EXPECT_EQ("R", log);
}
