/*
 * Checks the method tracer. On entry it logs "-->" and its name, on exit "<--" and the name, and
 * lines logged on the same thread inside its scope are indented four spaces per open scope. Entry
 * and exit lines are at Trace and carry the tracer's location. Further tests cover a tracer whose
 * logger is below Trace, indentation kept per thread, the indent-all flag for tracers below Trace
 * priority, the constructor taking location text, and an exit line that appears after the level is
 * raised inside the scope.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace trevalk;
using trevalk::test::LogCapture;
using trevalk::test::parseLogLine;
using trevalk::test::textsOf;

namespace
{
Logger& tracing()
{
    // A function-local static gives one logger shared by the helper functions and all the tests.
    static Logger logger("trevalk.Test.Tracer");
    return logger;
}

void inner()
{
    TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::inner");
    TREVALK_LOG(tracing(), 7, "inside inner");
}

void outer()
{
    TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::outer");
    TREVALK_LOG(tracing(), 7, "inside outer");
    inner();
}
} // namespace

TEST(MethodTracerTest, NestedScopesIndentByFourPerLevel)
{
    LogCapture capture;
    outer();
    TREVALK_LOG(tracing(), 7, "after");

    const std::vector<std::string> expected = {"--> trevalk::Test::outer",
                                               "    inside outer",
                                               "    --> trevalk::Test::inner",
                                               "        inside inner",
                                               "    <-- trevalk::Test::inner",
                                               "<-- trevalk::Test::outer",
                                               "after"};
    const auto records = capture.records();
    EXPECT_EQ(expected, textsOf(records));
    ASSERT_EQ(expected.size(), records.size());
    // The entry line is logged at Trace, even though the lines inside are at Debug.
    EXPECT_EQ("Trace      ", parseLogLine(records[0]).level);
    // Entry and exit lines carry the location of the tracer's declaration.
    EXPECT_EQ(parseLogLine(records[0]).location, parseLogLine(records[5]).location);
    EXPECT_EQ(0u, parseLogLine(records[0]).location.find("MethodTracerTest.cpp("));
}

TEST(MethodTracerTest, TracerBelowTraceLevelWritesNothingAndKeepsTheDepth)
{
    LogCapture capture;
    LoggerLoglevelConfig config;
    config.add("trevalk.Test.Quiet", 7);
    Logger::setLoggerLogLevels(config);
    Logger quiet("trevalk.Test.Quiet");

    TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::scope");
    {
        // Quiet is at level 7, below Trace, so this tracer writes no entry or exit line and adds
        // no indentation. The line below is indented only once, by the outer scope.
        TREVALK_METHOD_TRACER(quiet, "trevalk::Test::quiet");
        TREVALK_LOG(tracing(), 7, "under the quiet tracer");
    }
    // Logged after the quiet scope ends but still inside the outer one, so it is indented once.
    TREVALK_LOG(quiet, 7, "quiet logger line");

    const std::vector<std::string> expected = {"--> trevalk::Test::scope", "    under the quiet tracer",
                                               "    quiet logger line"};
    EXPECT_EQ(expected, textsOf(capture.records()));
}

TEST(MethodTracerTest, OtherThreadStartsWithoutIndentation)
{
    LogCapture capture;
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    auto waitForStep = [&](int wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits at most five seconds, and false makes the caller's ASSERT fail instead of hanging.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return step >= wanted; });
    };
    auto setStep = [&](int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = value;
        changed.notify_all();
    };

    std::thread other;
    {
        TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::main");
        other = std::thread(
            [&]
            {
                // Step 1 is set only after the main thread's scope is open, so this thread runs
                // while main is indented.
                ASSERT_TRUE(waitForStep(1));
                {
                    // No indentation here: the main thread's open scope does not carry over to
                    // this thread.
                    TREVALK_LOG(tracing(), 7, "other before its scope");
                    TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::other");
                    TREVALK_LOG(tracing(), 7, "other inside its scope");
                }
                setStep(2);
            });
        TREVALK_LOG(tracing(), 7, "main inside");
        setStep(1);
        // The main thread holds its scope open until the other thread has logged its lines, which
        // fixes the order of records checked below.
        ASSERT_TRUE(waitForStep(2));
        TREVALK_LOG(tracing(), 7, "main still inside");
    }
    other.join();

    const std::vector<std::string> expected = {"--> trevalk::Test::main",    "    main inside",
                                               "other before its scope",     "--> trevalk::Test::other",
                                               "    other inside its scope", "<-- trevalk::Test::other",
                                               "    main still inside",      "<-- trevalk::Test::main"};
    EXPECT_EQ(expected, textsOf(capture.records()));
}

TEST(MethodTracerTest, IndentAllThreadsIndentsScopesTracedBelowTraceLevel)
{
    // A tracer at priority 7 on a logger at level 7 logs and counts its scope,
    // but does not switch the thread's indentation on: that takes the
    // indent-all flag.
    LogCapture capture(7);
    Logger logger("trevalk.Test.Debug");
    auto scope = [&]
    {
        // Priority 7 on a level-7 logger: entry and exit lines pass, but on the first call the
        // inner line is not indented.
        MethodTracer tracer(logger, "Here.cpp(1)", "trevalk::Test::debugScope", 7);
        TREVALK_LOG(logger, 7, "inside");
    };

    scope();
    // With the flag set, the same scope now indents its inner line.
    Logger::setIndentAllThreads(true);
    scope();
    Logger::setIndentAllThreads(false);

    const std::vector<std::string> expected = {
        "--> trevalk::Test::debugScope", "inside",     "<-- trevalk::Test::debugScope",
        "--> trevalk::Test::debugScope", "    inside", "<-- trevalk::Test::debugScope"};
    EXPECT_EQ(expected, textsOf(capture.records()));
}

TEST(MethodTracerTest, ThreadWithoutScopeIsNotIndentedEvenWithIndentAll)
{
    LogCapture capture;
    Logger::setIndentAllThreads(true);
    // This thread never opened a scope, so its line has no indentation even with indent-all on.
    std::thread([] { TREVALK_LOG(tracing(), 7, "no scope"); }).join();
    {
        TREVALK_METHOD_TRACER(tracing(), "trevalk::Test::scope");
    }
    // The scope has closed, so the depth is back to zero and this line is not indented.
    TREVALK_LOG(tracing(), 7, "after the scope");
    Logger::setIndentAllThreads(false);

    const std::vector<std::string> expected = {"no scope", "--> trevalk::Test::scope",
                                               "<-- trevalk::Test::scope", "after the scope"};
    EXPECT_EQ(expected, textsOf(capture.records()));
}

TEST(MethodTracerTest, LocationTextConstructorUsesTheGivenTexts)
{
    LogCapture capture;
    {
        // Location and name are given as text, and priority 8 passes on this logger.
        MethodTracer tracer(tracing(), "Given.cpp(77)", "trevalk::Test::given", 8);
    }
    const auto records = capture.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("Given.cpp(77)", parseLogLine(records[0]).location);
    EXPECT_EQ("<-- trevalk::Test::given", parseLogLine(records[1]).text);
}

TEST(MethodTracerTest, ExitLineFollowsTheLevelAtExit)
{
    LogCapture capture;
    LoggerLoglevelConfig quietTable;
    quietTable.add("trevalk.Test.Raised", 7);
    Logger::setLoggerLogLevels(quietTable);
    Logger raised("trevalk.Test.Raised");
    {
        // The level is 7 at entry, so no entry line is written and nothing inside is indented.
        TREVALK_METHOD_TRACER(raised, "trevalk::Test::raisedInside");
        TREVALK_LOG(raised, 7, "before the level is raised");
        LoggerLoglevelConfig tracingTable;
        tracingTable.add("trevalk.Test.Raised", 8);
        // Raising the level to 8 inside the scope lets the exit line through.
        Logger::setLoggerLogLevels(tracingTable);
        TREVALK_LOG(raised, 7, "after the level is raised");
    }
    TREVALK_LOG(raised, 7, "after the scope");
    // Off at both ends: no line at all.
    Logger::setLoggerLogLevels(quietTable);
    {
        // The level is 7 at both entry and exit, so this tracer writes nothing.
        TREVALK_METHOD_TRACER(raised, "trevalk::Test::quietThroughout");
    }
    Logger::setLoggerLogLevels(LoggerLoglevelConfig());

    // The scope was not entered, so nothing is indented; the late exit line
    // carries the tracer's location like an ordinary one.
    const std::vector<std::string> expected = {"before the level is raised", "after the level is raised",
                                               "<-- trevalk::Test::raisedInside", "after the scope"};
    const auto records = capture.records();
    EXPECT_EQ(expected, textsOf(records));
    ASSERT_EQ(expected.size(), records.size());
    // The late exit line is still logged at Trace.
    EXPECT_EQ("Trace      ", parseLogLine(records[2]).level);
    EXPECT_EQ(0u, parseLogLine(records[2]).location.find("MethodTracerTest.cpp("));
}
