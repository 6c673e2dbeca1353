// Shared helpers for the tests that run against the simulated BLE bus: a private
// bus directory, bounded waits, a link step of the test's own, a call that is
// seen waiting, and a token behaviour that records what the host did.
#pragma once

#include "BleSeam.h"
#include "StepInPlace.h"
#include "TempDirectory.h"
#include "ThreadProbe.h"
#include "TokenBehaviour.h"
#include "TokenPeripheral.h"
#include "WaitFor.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace BleTest
{

using Bytes = std::vector<std::uint8_t>;

/// The device path of the token service of the device with this address.
inline std::string tokenServicePath(const std::string& address)
{
    return "\\\\?\\BTHLEDevice#{a63928c5-f337-4181-9412-09b8a6d8826f}_Dev_" + address;
}

/// A private directory under /tmp, removed with everything in it.
typedef trevalk::test::TempDirectory TempDirectory;

/// Points the platform's BLE stand-in at a bus directory for one test (each
/// test runs in a process of its own).
class BusEnvironment
{
public:
    explicit BusEnvironment(const std::string& directory, unsigned attTimeoutMs = 0)
    {
        ::setenv("TREVALK_BLE_DIR", directory.c_str(), 1);
        if (attTimeoutMs != 0)
            ::setenv("TREVALK_BLE_ATT_TIMEOUT_MS", std::to_string(attTimeoutMs).c_str(), 1);
    }
    ~BusEnvironment()
    {
        ::unsetenv("TREVALK_BLE_DIR");
        ::unsetenv("TREVALK_BLE_ATT_TIMEOUT_MS");
    }
};

/// The bounded wait of every test (5 s unless a time-out is given).
using trevalk::test::waitFor;

/// Puts a link step of a test in place while it lives (see BleSeam.h for
/// where each event comes and what a step may do there).
using LinkStepInPlace =
    trevalk::test::StepInPlace<trevalk::platform::ble::LinkStep, &trevalk::platform::ble::setLinkStep>;

/// BluetoothGATTGetServices asked for the count only: a call that needs the
/// link (and, the first time, discovery over it).
inline HRESULT countServices(HANDLE device)
{
    USHORT count = 0;
    return BluetoothGATTGetServices(device, 0, nullptr, &count, 0);
}

/// countServices on a thread of its own, returned once that thread is seen
/// waiting (waits false when it is not).
inline std::future<HRESULT> callThatWaits(HANDLE device, bool& waits)
{
    const auto callerId = std::make_shared<std::atomic<DWORD>>(0);
    auto call = std::async(std::launch::async,
                           [device, callerId]
                           {
                               *callerId = GetCurrentThreadId();
                               return countServices(device);
                           });
    waits = waitFor([&] { return *callerId != 0; }) && trevalk::test::waitUntilBlocked(*callerId);
    return call;
}

/// Fills the listen queue of the attribute server at socketPath with
/// connections of its own, as the probes and connection attempts of a
/// central fill the queue of a peripheral that hangs; they go with it.
class ListenQueueFiller
{
public:
    explicit ListenQueueFiller(const std::string& socketPath)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        // A queue has room for at most a few thousand connections.
        for (int i = 0; i < 4096; ++i)
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            {
                mFull = errno == EAGAIN;
                ::close(fd);
                return;
            }
            mQueued.push_back(fd);
        }
    }
    ~ListenQueueFiller()
    {
        for (const int fd : mQueued)
            ::close(fd);
    }
    ListenQueueFiller(const ListenQueueFiller&) = delete;
    ListenQueueFiller& operator=(const ListenQueueFiller&) = delete;

    /// Whether the queue was found full (and not, say, the socket gone).
    bool full() const { return mFull; }

private:
    std::vector<int> mQueued;
    bool mFull = false;
};

/// Records every event the token sees.
class RecordingBehaviour : public trevalk::Simulator::TokenBehaviour
{
public:
    void onWrite(trevalk::Simulator::TokenPeripheral&, const Bytes& value) override
    {
        std::lock_guard<std::mutex> guard(mLock);
        mWrites.push_back(value);
    }
    void onConnected(trevalk::Simulator::TokenPeripheral&) override
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mConnects;
    }
    void onDisconnected(trevalk::Simulator::TokenPeripheral&) override
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mDisconnects;
    }
    void onSubscriptionChanged(trevalk::Simulator::TokenPeripheral&, bool subscribed) override
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSubscriptions.push_back(subscribed);
    }

    std::vector<Bytes> writes() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mWrites;
    }
    std::vector<bool> subscriptions() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mSubscriptions;
    }
    int connects() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mConnects;
    }
    int disconnects() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mDisconnects;
    }

private:
    mutable std::mutex mLock;
    std::vector<Bytes> mWrites;
    std::vector<bool> mSubscriptions;
    int mConnects = 0;
    int mDisconnects = 0;
};

} // namespace BleTest
