/*
 * Checks that loggers created on several threads at once, with method tracers nested on each
 * thread, give whole lines whose indentation does not mix between threads. Eight threads each
 * create a logger, then wait at two barriers shared with the main thread. The main thread installs
 * the capture between those barriers, so every traced line is recorded. Each record is then
 * assigned to its thread by the "tN" word in its text and compared with a six-line pattern
 * repeated 40 times.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace trevalk;

namespace
{
// Spins (with yields) until count reaches wanted; bounded to 5 seconds.
bool arriveAndWait(std::atomic<int>& count, int wanted)
{
    // Each caller counts itself in, so all pass once the last of the wanted callers arrives. False
    // means the deadline came first.
    ++count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() < wanted)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

TEST(LoggerThreadsTest, ThreadsCreateLoggersAndTraceAtOnceWithoutDisturbingEachOther)
{
    const int kThreads = 8;
    const int kRounds = 40;
    std::atomic<int> created(0);
    std::atomic<int> capturing(0);
    std::atomic<int> failures(0);
    std::unique_ptr<test::LogCapture> capture;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                // The first Loggers of the process, created on all threads at once.
                Logger logger("trevalk.Test.Threads.T" + std::to_string(t));
                // The main thread also arrives, hence kThreads + 1. A timeout is counted in
                // failures and checked after the join.
                if (!arriveAndWait(created, kThreads + 1) || !arriveAndWait(capturing, kThreads + 1))
                {
                    ++failures;
                    return;
                }
                const std::string me = "t" + std::to_string(t);
                for (int round = 0; round < kRounds; ++round)
                {
                    MethodTracer outer(logger, "Threads.cpp(1)", me + "::outer", 8);
                    TREVALK_LOG(logger, 7, me + " a");
                    {
                        MethodTracer inner(logger, "Threads.cpp(2)", me + "::inner", 8);
                        TREVALK_LOG(logger, 7, me + " b");
                    }
                }
            });
    }
    ASSERT_TRUE(arriveAndWait(created, kThreads + 1));
    // Installed between the barriers, after every logger exists and before any line is logged.
    capture.reset(new test::LogCapture());
    ASSERT_TRUE(arriveAndWait(capturing, kThreads + 1));
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(0, failures.load());

    std::map<std::string, std::vector<std::string>> byThread;
    for (const std::string& record : capture->records())
    {
        ASSERT_EQ(std::string::npos, record.find('\n')) << record;
        const test::LogLine line = test::parseLogLine(record);
        ASSERT_TRUE(line.valid) << record;
        std::istringstream words(line.text);
        std::string first;
        words >> first;
        // Tracer lines begin with "-->" or "<--", so the thread word is the next one, cut at the
        // first colon. For example, "--> t3::outer" gives "t3".
        const std::string who =
            first == "-->" || first == "<--" ? (words >> first, first.substr(0, first.find(':'))) : first;
        byThread[who].push_back(line.text);
    }
    ASSERT_EQ(static_cast<std::size_t>(kThreads), byThread.size());
    for (const auto& entry : byThread)
    {
        const std::string& me = entry.first;
        // Indentation is four spaces per open tracer on the line's own thread, so scopes on other
        // threads never add to it.
        const std::vector<std::string> round = {"--> " + me + "::outer",     "    " + me + " a",
                                                "    --> " + me + "::inner", "        " + me + " b",
                                                "    <-- " + me + "::inner", "<-- " + me + "::outer"};
        ASSERT_EQ(round.size() * kRounds, entry.second.size()) << me;
        for (std::size_t i = 0; i < entry.second.size(); ++i)
            ASSERT_EQ(round[i % round.size()], entry.second[i]) << me << " line " << i;
    }
    capture.reset();
}
