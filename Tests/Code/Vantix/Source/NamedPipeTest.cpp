// NamedPipe over the platform's pipe stand-in: both modes in one process.
#include "NamedPipe.h"
#include "LogCapture.h"
#include "OtherAccount.h"
#include "PipeTestSupport.h"
#include "ThreadProbe.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using trevalk::NamedPipe;

using PipeTest::bytes;
using PipeTest::messageOf;

namespace
{
using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, so wall-clock changes cannot skew the timing
// checks; duration_cast truncates, so 249.9 ms counts as 249.
long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each test gets a temporary pipe directory and one pipe name. server() and client() each open a
// fresh NamedPipe on that same name, so a client made after a server reaches it.
class NamedPipeTest : public ::testing::Test
{
protected:
    std::unique_ptr<NamedPipe> server() { return std::make_unique<NamedPipe>(mName, NamedPipe::SERVER_MODE); }
    std::unique_ptr<NamedPipe> client() { return std::make_unique<NamedPipe>(mName, NamedPipe::CLIENT_MODE); }

    // Declared before mName, and members initialise in declaration order, so the directory exists
    // before pipeName() runs. Pipes held as locals in a test body are destroyed before it.
    PipeTest::TempPipeDirectory mPipes;
    const std::string mName = PipeTest::pipeName();
};

/// The instance sockets in a pipe folder.
std::vector<std::string> instanceSockets(const std::string& folder)
{
    // Collects the full path of every entry whose name contains ".sock" anywhere. A folder that
    // cannot be opened yields an empty list, which the caller's size check then catches.
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        // readdir returns null after the last entry; the order of entries is not fixed.
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).find(".sock") != std::string::npos)
                found.push_back(folder + "/" + entry->d_name);
        ::closedir(dir);
    }
    return found;
}

} // namespace

// Mode 2 is neither SERVER_MODE nor CLIENT_MODE, so the constructor itself throws
// InvalidParameterException with this text.
TEST_F(NamedPipeTest, AModeOtherThanServerOrClientIsRefused)
{
    EXPECT_EQ("invalid pipe mode",
              messageOf<trevalk::InvalidParameterException>([&] { NamedPipe pipe(mName, 2); }));
}

TEST_F(NamedPipeTest, AClientWithoutServerGivesUpAfterItsRetries)
{
    auto pipe = client();
    EXPECT_FALSE(pipe->isConnected());

    // The empty string is checked before any attempt to open the pipe, so the call returns well
    // under the 2 s that the retries would take.
    const auto start = Clock::now();
    EXPECT_EQ("data has zero length",
              messageOf<trevalk::InvalidParameterException>([&] { pipe->transmit(""); }));
    EXPECT_LT(millisecondsSince(start), 2000) << "empty data is refused before any retry";

    // With no server present, transmit keeps retrying the open for at least 5 seconds by default,
    // then throws IOException.
    const auto retried = Clock::now();
    EXPECT_EQ("named pipe not available", messageOf<trevalk::IOException>([&] { pipe->transmit("x"); }));
    EXPECT_GE(millisecondsSince(retried), 5000);
}

TEST_F(NamedPipeTest, TheTestSettingShortensTheRetries)
{
    // Holds for the scope of this test, replacing the default retry bound, so the same failure
    // arrives in under 2 s.
    PipeTest::ShortOpenRetries shortWait(20);
    auto pipe = client();
    const auto start = Clock::now();
    EXPECT_EQ("named pipe not available", messageOf<trevalk::IOException>([&] { pipe->transmit("x"); }));
    EXPECT_LT(millisecondsSince(start), 2000) << "20 attempts 5 ms apart";
}

TEST_F(NamedPipeTest, AClientThatStartsBeforeTheServerConnectsWithinItsRetries)
{
    // The client is built before any server exists; only transmit's open retries bridge the 200 ms
    // until the server appears.
    auto pipe = client();
    std::string received;
    std::thread starter(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto late = server();
            // Retries the server side because both waitForClient and receive end with
            // TimeoutException after 250 ms. received stays empty until a read succeeds.
            while (received.empty())
            {
                try
                {
                    late->waitForClient();
                    received = late->receive(16);
                }
                catch (const trevalk::TimeoutException&)
                {
                }
            }
        });
    // The write returns once the server has read it.
    pipe->transmit("hi");
    // Joined before received is checked, so the starter's assignment is complete.
    starter.join();
    EXPECT_EQ("hi", received);
}

TEST_F(NamedPipeTest, WaitsEndAfter250MillisecondsAndLoseNothing)
{
    auto pipe = server();
    EXPECT_TRUE(pipe->isConnected()) << "an instance without client counts as connected";

    auto start = Clock::now();
    EXPECT_EQ("waiting for client connect timeout",
              messageOf<trevalk::TimeoutException>([&] { pipe->waitForClient(); }));
    // The lower bound of 240 ms instead of 250 ms leaves slack for clock granularity.
    EXPECT_GE(millisecondsSince(start), 240);

    // A client that connects between two waits is there at the next.
    auto peer = client();
    // The client connects while no wait is pending, and the next waitForClient still returns
    // without a timeout, so the connection was kept.
    ASSERT_TRUE(peer->isConnected());
    pipe->waitForClient();

    start = Clock::now();
    EXPECT_EQ("read from named pipe timeout",
              messageOf<trevalk::TimeoutException>([&] { pipe->receive(4); }));
    EXPECT_GE(millisecondsSince(start), 240);
    // The write runs on its own thread because transmit returns only once the other end has read
    // the data.
    std::thread writer([&] { peer->transmit(std::string(1, '\x07')); });
    // Four bytes are asked for and one comes back: receive returns what was written, not a full
    // buffer.
    EXPECT_EQ(std::string(1, '\x07'), pipe->receive(4));
    writer.join();

    // The client's reads end after the same wait.
    start = Clock::now();
    EXPECT_EQ("read from named pipe timeout",
              messageOf<trevalk::TimeoutException>([&] { peer->receive(4); }));
    EXPECT_GE(millisecondsSince(start), 240);
    std::thread answer([&] { pipe->transmit(std::string(1, '\x08')); });
    EXPECT_EQ(std::string(1, '\x08'), peer->receive(4));
    answer.join();
}

TEST_F(NamedPipeTest, AReceiveReturnsAtMostTheAskedBytes)
{
    auto pipe = server();
    auto peer = client();
    pipe->waitForClient();
    std::thread writer([&] { peer->transmit("abcdef"); });
    // Six bytes read four at a time: the first receive stops at 4, and the second gets the
    // remaining 2, with nothing lost between the calls.
    EXPECT_EQ("abcd", pipe->receive(4));
    EXPECT_EQ("ef", pipe->receive(4));
    writer.join();

    std::thread answer([&] { pipe->transmit("xyz"); });
    EXPECT_EQ("xyz", peer->receive(10));
    answer.join();
}

TEST_F(NamedPipeTest, AClientThatClosesIsAnErrorOfTheServersRead)
{
    auto pipe = server();
    auto peer = client();
    pipe->waitForClient();
    // Closed while the server's read waits: no empty success.
    const DWORD readerId = GetCurrentThreadId();
    std::thread closer(
        [&]
        {
            EXPECT_TRUE(trevalk::test::waitUntilBlocked(readerId));
            peer.reset();
        });
    // The system's error text is quoted after the fixed prefix, trailing space included.
    EXPECT_EQ("read from named pipe failed 'The pipe has been ended. '",
              messageOf<trevalk::IOException>([&] { pipe->receive(4); }));
    closer.join();
    // Closed before the read.
    EXPECT_EQ("read from named pipe failed 'The pipe has been ended. '",
              messageOf<trevalk::IOException>([&] { pipe->receive(4); }));
}

TEST_F(NamedPipeTest, AFailedWriteCarriesTheSystemTextAlone)
{
    auto pipe = server();
    auto peer = client();
    pipe->waitForClient();
    // Only the server's side drops the connection; the client's next write then fails with the
    // bare system text and no prefix.
    pipe->disconnectClient();
    EXPECT_EQ("The pipe is being closed. ", messageOf<trevalk::IOException>([&] { peer->transmit("x"); }));
}

TEST_F(NamedPipeTest, AnAnswerIsDeliveredOnlyWhenItsReaderReadsItBeforeClosing)
{
    // The server answers; its client closes once the write waits for it,
    // with the answer unread or read.
    const struct
    {
        const char* what;
        bool reads;
        const char* message;
    } rows[] = {
        {"the client closes without reading", false, "The pipe is being closed. "},
        {"the client reads the answer and closes", true, "no exception"},
    };
    // Each row builds its own server and client, so the peer closed in the first row cannot affect
    // the second.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto pipe = server();
        auto peer = client();
        pipe->waitForClient();
        // Starts at 0 so the main thread can tell when the writer has stored its id; atomic
        // because both threads touch it.
        std::atomic<DWORD> writerId{0};
        std::string message;
        std::thread writer(
            [&]
            {
                writerId = GetCurrentThreadId();
                message = messageOf<trevalk::IOException>([&] { pipe->transmit("answer"); });
            });
        ASSERT_TRUE(trevalk::test::waitFor([&] { return writerId.load() != 0; }));
        EXPECT_TRUE(trevalk::test::waitUntilBlocked(writerId)) << "the write waits for its reader";
        // In the reading row the answer is consumed before the close, so the blocked write
        // completes and messageOf reports "no exception".
        if (row.reads)
        {
            EXPECT_EQ("answer", peer->receive(16));
        }
        // In the non-reading row, closing the client while the write is still blocked ends it with
        // "The pipe is being closed. ".
        peer.reset();
        writer.join();
        EXPECT_EQ(row.message, message);
    }
}

TEST_F(NamedPipeTest, AWriteThatItsPeerDoesNotReadEndsAfterItsBound)
{
    // One byte, which the peer's end holds unread, and 1 MiB, more than the
    // connection takes before its reader reads: from either end, each case on
    // a pipe of its own, all at once.
    struct Case
    {
        const char* what;
        bool serverWrites;
        std::size_t size;
    };
    // 1 << 20 is 1048576 bytes.
    const std::vector<Case> cases = {
        {"the server writes a byte", true, 1},
        {"the server writes 1 MiB", true, 1 << 20},
        {"the client writes a byte", false, 1},
        {"the client writes 1 MiB", false, 1 << 20},
    };
    // The vector is sized once and never grown, so the references that the writer threads capture
    // stay valid; the atomic member also makes Run non-movable.
    struct Run
    {
        std::unique_ptr<NamedPipe> server;
        std::unique_ptr<NamedPipe> client;
        std::thread writer;
        std::string message;
        long long took = 0;
        std::atomic<bool> done{false};
    };
    std::vector<Run> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        Run& run = runs[i];
        // A distinct name for each case, so the four pipes run side by side.
        const std::string name = PipeTest::pipeName("unread-" + std::to_string(i));
        run.server = std::make_unique<NamedPipe>(name, NamedPipe::SERVER_MODE);
        run.client = std::make_unique<NamedPipe>(name, NamedPipe::CLIENT_MODE);
        run.server->waitForClient();
        // The writer is the server or the client, as the case says; the other end never reads.
        NamedPipe& writing = cases[i].serverWrites ? *run.server : *run.client;
        run.writer = std::thread(
            [&run, &writing, size = cases[i].size]
            {
                const auto start = Clock::now();
                run.message =
                    messageOf<trevalk::IOException>([&] { writing.transmit(std::string(size, 'k')); });
                run.took = millisecondsSince(start);
                run.done = true;
            });
    }
    // Waits up to 8 s for all four writers; since they run at once, this costs about one 5 s
    // bound, not four. The result is ignored because the per-run done check below reports any
    // writer that has not finished.
    trevalk::test::waitFor(
        [&]
        {
            for (const Run& run : runs)
                if (!run.done)
                    return false;
            return true;
        },
        std::chrono::seconds(8));
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        Run& run = runs[i];
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(run.done) << "the write still waits for its reader";
        // Closing the reader's end ends a write that still waits.
        (cases[i].serverWrites ? run.client : run.server).reset();
        run.writer.join();
        EXPECT_EQ("write to named pipe not complete within 5 seconds", run.message);
        EXPECT_GE(run.took, 5000);
        // The bound, one of the pipe's waits and room for a loaded machine.
        EXPECT_LT(run.took, 6500);
    }
}

TEST_F(NamedPipeTest, TraceLinesShowSizesNotData)
{
    // Captures at level 8, the level at which trace lines are written.
    trevalk::test::LogCapture capture(8);
    auto pipe = server();
    auto peer = client();
    pipe->waitForClient();
    std::thread writer([&] { peer->transmit("SECRETKEYTEXT"); });
    EXPECT_EQ("SECRETKEYTEXT", pipe->receive(64));
    writer.join();
    // 13 is the length of the payload. The trace shows this count, while no captured record may
    // contain the text itself.
    EXPECT_TRUE(capture.contains("writing 13 bytes"));
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find("SECRETKEYTEXT")) << record;
}

TEST_F(NamedPipeTest, OnlyTheLocalSystemAccountAndTheServersOwnAccountGetIn)
{
    if (!OtherAccount::available())
        GTEST_SKIP() << "a client of another account needs the tests to run as root";
    // Opens the directory to every account, so the other account can reach the socket's path at
    // all.
    mPipes.openToAll();
    auto pipe = server();
    const std::vector<std::string> sockets = instanceSockets(mPipes.folder());
    // A single server with no client yet has exactly one instance socket.
    ASSERT_EQ(1u, sockets.size());

    // The server waits for clients all along; no client of another account
    // may reach it.
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    // Keeps a wait pending the whole time by retrying after each 250 ms timeout, and ends on stop
    // or on a connection.
    std::thread waiter(
        [&]
        {
            while (!stop && !connected)
            {
                try
                {
                    pipe->waitForClient();
                    connected = true;
                }
                catch (const trevalk::TimeoutException&)
                {
                }
            }
        });
    // The socket's file lets only its owner and root in; and with the file
    // open to every account, the server still drops the other account's
    // connection before it reads a byte.
    EXPECT_EQ(OtherAccount::kRefused, OtherAccount::connectAndSend(sockets[0]));
    // After the socket file's mode is widened to 0666, the other account can connect, and the
    // server must still close the connection without answering.
    ASSERT_EQ(0, ::chmod(sockets[0].c_str(), 0666));
    EXPECT_EQ(OtherAccount::kClosedUnanswered, OtherAccount::connectAndSend(sockets[0]));
    // After stop is set, the waiter exits within at most one more 250 ms wait.
    stop = true;
    waiter.join();
    EXPECT_FALSE(connected.load()) << "a client of another account was let in";

    // Root, the account of the local system (the driver's), gets in.
    auto peer = client();
    ASSERT_TRUE(peer->isConnected());
    // The waiter has stopped, so this call takes the root client's connection itself.
    pipe->waitForClient();
    std::thread writer([&] { peer->transmit("k"); });
    EXPECT_EQ("k", pipe->receive(4));
    writer.join();
}
