#include "FuzzSupport.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace
{
std::atomic<int> gSignals{0};

void countSignal(int)
{
    gSignals.fetch_add(1);
}

/// A connected stream socket pair, closed at the end of the test.
struct SocketPair
{
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

/// Installs a handler for SIGUSR1 without SA_RESTART, as libFuzzer installs its
/// alarm handler, and puts the old one back at the end.
struct InterruptingSignal
{
    InterruptingSignal()
    {
        struct sigaction action
        {
        };
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous, nullptr); }
    struct sigaction previous
    {
    };
};
} // namespace

// A signal that lands on the waiting thread (libFuzzer's watchdog alarm every
// few seconds) must not end the wait: the peer closing afterwards is still seen.
TEST(FuzzWaitReadable, SignalDuringTheWaitDoesNotEndIt)
{
    SocketPair pair;
    InterruptingSignal signal;
    gSignals = 0;

    std::promise<std::pair<pthread_t, DWORD>> started;
    auto waiter =
        std::async(std::launch::async,
                   [&]
                   {
                       started.set_value({::pthread_self(), static_cast<DWORD>(::gettid())});
                       return trevalk::Fuzz::waitReadable(pair.fds[0], std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(20));
                   });
    const auto thread = started.get_future().get();
    ASSERT_TRUE(trevalk::test::waitUntilBlocked(thread.second));

    ASSERT_EQ(::pthread_kill(thread.first, SIGUSR1), 0);
    ASSERT_TRUE(trevalk::test::waitFor([] { return gSignals.load() > 0; }));
    // The waiter went back to waiting (the signal did not end the call).
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(trevalk::test::waitUntilBlocked(thread.second));

    ::shutdown(pair.fds[1], SHUT_WR);
    EXPECT_TRUE(waiter.get());
}

TEST(FuzzWaitReadable, ReportsDataAndTheDeadline)
{
    SocketPair pair;
    // Nothing to read: false once the deadline passed, also one in the past.
    EXPECT_FALSE(trevalk::Fuzz::waitReadable(pair.fds[0], 20));
    EXPECT_FALSE(
        trevalk::Fuzz::waitReadable(pair.fds[0], std::chrono::steady_clock::now() - std::chrono::seconds(1)));

    const char byte = 'x';
    ASSERT_EQ(::send(pair.fds[1], &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(trevalk::Fuzz::waitReadable(pair.fds[0], 5000));
}
