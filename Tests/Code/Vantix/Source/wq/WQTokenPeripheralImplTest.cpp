#include "wq/WQTokenPeripheralImpl.h"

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

TEST(WQTokenPeripheralImplTest, HoldsItsTexts)
{
    WQTokenPeripheralImpl p("\\\\?\\BTHLEDevice#{a63928c5-f337-4181-9412-09b8a6d8826f}_Dev_D1E2F3A4B5C6");
    p.setName("VTX-0001");
    p.setMac("D1:E2:F3:A4:B5:C6");
    EXPECT_EQ("VTX-0001", p.name());
    EXPECT_EQ("D1:E2:F3:A4:B5:C6", p.mac());
    EXPECT_EQ("\\\\?\\BTHLEDevice#{a63928c5-f337-4181-9412-09b8a6d8826f}_Dev_D1E2F3A4B5C6", p.devicePath());
    EXPECT_FALSE(p.isConnected());
}

TEST(WQTokenPeripheralImplTest, CallsDelegatesInOrderAlsoWhenUnchanged)
{
    std::string log;
    Recorder a("A", log), b("B", log);
    WQTokenPeripheralImpl p("path");
    p.addDelegate(&a);
    p.addDelegate(&b);
    p.addDelegate(&a);
    p.setConnected(true);
    EXPECT_EQ("A+B+A+", log);
    log.clear();
    p.removeDelegate(&a);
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
    blocking.body = [&] {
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
    auto removed = std::async(std::launch::async, [&] { p.removeDelegate(&blocking); });
    EXPECT_EQ(std::future_status::timeout, removed.wait_for(100ms)) << "returned while the delegate ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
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
