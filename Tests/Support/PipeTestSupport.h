// A private pipe directory for one test: TREVALK_PIPE_DIR points at it while
// it lives (each test runs in a process of its own), a pipe step of the
// test's own, and the pipe helpers of the tests.
#pragma once

#include "BleTestSupport.h"
#include "PipeSeam.h"
#include "StepInPlace.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

namespace PipeTest
{

/// Puts a pipe step of a test in place while it lives (see PipeSeam.h for
/// where each event comes and what a step may do there).
using PipeStepInPlace =
    trevalk::test::StepInPlace<trevalk::platform::pipe::PipeStep, &trevalk::platform::pipe::setPipeStep>;

/// The bytes of the values, each 0 to 255.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values)
        text.push_back(static_cast<char>(v));
    return text;
}

/// The message of the E that call throws; "no exception", or the other
/// exception's text after "other exception: ".
template <class E, class F> std::string messageOf(F call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

/// A pipe name that the tests use: "\\.\pipe\" followed by name.
inline std::string pipeName(const std::string& name = "trevalk-test")
{
    return "\\\\.\\pipe\\" + name;
}

/// Lets the pipe clients of this process (the driver library's too) give up
/// after a few open attempts, 5 ms apart, instead of 1000: for a test that
/// only passes through a missing or busy tray program on its way elsewhere.
/// Set it before the code that reads it starts threads, and let that code
/// end before it goes.
class ShortOpenRetries
{
public:
    explicit ShortOpenRetries(int attempts = 20)
    {
        ::setenv("TREVALK_PIPE_OPEN_ATTEMPTS", std::to_string(attempts).c_str(), 1);
    }
    ~ShortOpenRetries() { ::unsetenv("TREVALK_PIPE_OPEN_ATTEMPTS"); }
    ShortOpenRetries(const ShortOpenRetries&) = delete;
    ShortOpenRetries& operator=(const ShortOpenRetries&) = delete;
};

/// A peer that trickles a block: from a thread of its own it writes start
/// (a block's type and length), then one byte 'A' every 100 ms, until stop(),
/// a failed write or limit after the start (so that a reader that never
/// cuts it off still ends). write makes one write and says whether it went;
/// a write that waits for its reader (NamedPipe::transmit) returns once the
/// reader has read it, has closed its end or has let the write's bound pass.
/// The destructor stops and joins.
class Trickle
{
public:
    Trickle(std::function<bool(const std::string&)> write, std::string start,
            std::chrono::milliseconds limit = std::chrono::seconds(10))
        : mStarted(std::chrono::steady_clock::now()), mLimit(limit),
          mThread([this, write = std::move(write), start = std::move(start)] { run(write, start); })
    {
    }
    ~Trickle()
    {
        stop();
        mThread.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    /// When the block's first byte went.
    std::chrono::steady_clock::time_point started() const { return mStarted; }
    /// How many of the trickled bytes the writes took (start not counted).
    int trickled() const { return mTrickled; }
    void stop()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopped = true;
        mChanged.notify_all();
    }

private:
    void run(const std::function<bool(const std::string&)>& write, const std::string& start)
    {
        if (!write(start))
            return;
        std::unique_lock<std::mutex> lock(mLock);
        while (!mChanged.wait_for(lock, std::chrono::milliseconds(100), [this] { return mStopped; }) &&
               std::chrono::steady_clock::now() - mStarted < mLimit)
        {
            lock.unlock();
            const bool wrote = write("A");
            lock.lock();
            if (!wrote)
                return;
            ++mTrickled;
        }
    }

    const std::chrono::steady_clock::time_point mStarted;
    const std::chrono::milliseconds mLimit;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mStopped = false;
    std::atomic<int> mTrickled{0};
    std::thread mThread;
};

/// A Trickle's writes through a pipe end of the system's (its transmit):
/// false once a write fails with Failure.
template <class Failure, class Pipe> std::function<bool(const std::string&)> transmitsTo(Pipe& pipe)
{
    return [&pipe](const std::string& bytes)
    {
        try
        {
            pipe.transmit(bytes);
            return true;
        }
        catch (const Failure&)
        {
            return false;
        }
    };
}

class TempPipeDirectory
{
public:
    TempPipeDirectory() { ::setenv("TREVALK_PIPE_DIR", mDirectory.path().c_str(), 1); }
    ~TempPipeDirectory() { ::unsetenv("TREVALK_PIPE_DIR"); }
    TempPipeDirectory(const TempPipeDirectory&) = delete;
    TempPipeDirectory& operator=(const TempPipeDirectory&) = delete;

    const std::string& path() const { return mDirectory.path(); }
    /// The folder of a pipe named as pipeName(name) names it.
    std::string folder(const std::string& name = "trevalk-test") const { return path() + "/" + name; }
    /// Lets every account reach the directory (it is owner-only when made).
    void openToAll() const { ::chmod(path().c_str(), 0755); }

private:
    BleTest::TempDirectory mDirectory;
};

} // namespace PipeTest
