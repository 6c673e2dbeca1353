// Blocks on the pipe: the bytes on the wire, worked out by hand, and the
// reader's refusals of blocks that are broken, slow or too long.
#include "BlockNamedPipe.h"
#include "PipeTestSupport.h"
#include "ThreadProbe.h"
#include "WaitFor.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using trevalk::BlockNamedPipe;
using trevalk::NamedPipe;
using Block = trevalk::BlockNamedPipe::Block;

using PipeTest::bytes;
using PipeTest::messageOf;

namespace
{

// Each test gets a temporary pipe directory and a pipe name from PipeTest helpers.
class BlockNamedPipeTest : public ::testing::Test
{
protected:
    /// The writes of one block as the raw server reads them, one field each.
    std::vector<std::string> fieldsOnTheWire(const Block& block, std::size_t reads)
    {
        // A raw NamedPipe server returns each client write from a receive, so the block's separate
        // writes show up as separate fields.
        NamedPipe server(mName, NamedPipe::SERVER_MODE);
        BlockNamedPipe client(mName, NamedPipe::CLIENT_MODE);
        // transmit runs on its own thread, so the server can connect and read while the write
        // waits.
        std::thread writer([&] { client.transmit(block); });
        server.waitForClient();
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < reads; ++i)
            fields.push_back(server.receive(64));
        // Joined only after all reads, when every field of the block has been taken.
        writer.join();
        return fields;
    }

    PipeTest::TempPipeDirectory mPipes;
    const std::string mName = PipeTest::pipeName();
};

/// How a read of a trickled block ended, and how long after its first byte.
struct TrickleOutcome
{
    std::string message;
    std::chrono::milliseconds took{};
};

// A block that announces 1,000 data bytes and then sends one every 100 ms:
// the whole would take 100 s, and none of the reader's waits times out.

/// The server's read of a request that its client trickles, as the server's
/// listening task makes it.
TrickleOutcome serverReadsATrickle(const std::string& name)
{
    // The header 02 E8 03 00 00 is a transceive block whose little-endian length is 0x03E8 = 1000
    // bytes.
    auto server = std::make_unique<BlockNamedPipe>(name, NamedPipe::SERVER_MODE);
    NamedPipe client(name, NamedPipe::CLIENT_MODE);
    server->waitForClient();
    PipeTest::Trickle trickle(PipeTest::transmitsTo<trevalk::IOException>(client),
                              bytes({0x02, 0xE8, 0x03, 0x00, 0x00}));
    // This moment is passed to receive as the start of the block's bound, and the retries below
    // reuse it.
    const auto connected = std::chrono::steady_clock::now();
    TrickleOutcome outcome;
    outcome.message = messageOf<trevalk::IOException>(
        [&]
        {
            for (;;)
            {
                try
                {
                    // A TimeoutException comes only while no type byte has arrived; the loop
                    // retries with the same start and a stop that never fires, until the 5 s bound
                    // throws IOException.
                    server->receive(connected, [] { return false; });
                    return;
                }
                catch (const trevalk::TimeoutException&)
                {
                }
            }
        });
    // Measured from the trickle's start, so the result shows how far past the first byte the read
    // ran.
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         trickle.started());
    // Closed, the server's end lets the trickle's waiting write return.
    server.reset();
    return outcome;
}

/// The client's read of an answer that its server trickles.
TrickleOutcome clientReadsATrickle(const std::string& name)
{
    NamedPipe server(name, NamedPipe::SERVER_MODE);
    auto client = std::make_unique<BlockNamedPipe>(name, NamedPipe::CLIENT_MODE);
    server.waitForClient();
    // Type 03 with the same 1000-byte length, this time read by the client with no arguments.
    PipeTest::Trickle trickle(PipeTest::transmitsTo<trevalk::IOException>(server),
                              bytes({0x03, 0xE8, 0x03, 0x00, 0x00}));
    TrickleOutcome outcome;
    outcome.message = messageOf<trevalk::IOException>([&] { client->receive(); });
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         trickle.started());
    client.reset();
    return outcome;
}

} // namespace

TEST_F(BlockNamedPipeTest, ABlockGoesOutAsTypeLengthAndDataEachInAWriteOfItsOwn)
{
    // Type 02, then length 02 00 00 00, then the data "ab", each returned by its own server read.
    EXPECT_EQ((std::vector<std::string>{bytes({0x02}), bytes({0x02, 0, 0, 0}), "ab"}),
              fieldsOnTheWire(BlockNamedPipe::TransceiveMessageBlock("ab"), 3));
    // An answer carrying the message 82 "K1".
    EXPECT_EQ((std::vector<std::string>{bytes({0x03}), bytes({0x03, 0, 0, 0}), bytes({0x82, 'K', '1'})}),
              fieldsOnTheWire(BlockNamedPipe::ResponseMessageBlock(bytes({0x82, 'K', '1'})), 3));
    // 0x0C = 12, the length of "remote error".
    EXPECT_EQ((std::vector<std::string>{bytes({0xFF}), bytes({0x0C, 0, 0, 0}), "remote error"}),
              fieldsOnTheWire(BlockNamedPipe::ResponseErrorBlock("remote error"), 3));
    // No data: two writes.
    EXPECT_EQ((std::vector<std::string>{bytes({0x01}), bytes({0, 0, 0, 0})}),
              fieldsOnTheWire(BlockNamedPipe::TransmitMessageBlock(""), 2));
}

TEST_F(BlockNamedPipeTest, AReceivedBlockHasTheTypeAndDataAsSent)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    BlockNamedPipe client(mName, NamedPipe::CLIENT_MODE);
    std::thread writer(
        [&]
        {
            client.transmit(BlockNamedPipe::ResponseMessageBlock(bytes({0x82, 0x00, 0x41})));
            client.transmit(BlockNamedPipe::TransmitMessageBlock(""));
            // A block of exactly kMaxReceivedDataLength bytes is still accepted by the reader.
            client.transmit(
                Block(Block::RESPONSE_MESSAGE, std::string(BlockNamedPipe::kMaxReceivedDataLength, 'z')));
        });
    server.waitForClient();
    const Block answer = server.receive();
    EXPECT_EQ(3, answer.getType());
    EXPECT_EQ(bytes({0x82, 0x00, 0x41}), answer.getData());
    const Block empty = server.receive();
    EXPECT_EQ(1, empty.getType());
    EXPECT_EQ("", empty.getData());
    const Block largest = server.receive();
    EXPECT_EQ(BlockNamedPipe::kMaxReceivedDataLength, largest.getDataLength());
    writer.join();
}

TEST_F(BlockNamedPipeTest, AWriterSlowerThanTheServersWaitsDoesNotSplitTheBlock)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipe client(mName, NamedPipe::CLIENT_MODE);
    std::thread writer(
        [&]
        {
            // The writes split the type, the length (03 00, then 00 00) and the data ("a", then
            // "bc") with 400 ms pauses; receive must still join them into one type-2 block
            // carrying "abc".
            client.transmit(trevalk::Byte(0x02));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            client.transmit(bytes({0x03, 0}));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            client.transmit(bytes({0, 0}));
            client.transmit("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            client.transmit("bc");
        });
    server.waitForClient();
    const Block block = server.receive();
    EXPECT_EQ(2, block.getType());
    EXPECT_EQ("abc", block.getData());
    writer.join();
}

TEST_F(BlockNamedPipeTest, BrokenBlocksAreRefused)
{
    struct Case
    {
        const char* what;
        std::string sent;
        std::string message;
    };
    // 01 00 01 00 reads little-endian as 65537, just above the 65536 that the message reports as
    // the limit; FF FF FF FF is refused the same way. A peer that closes mid-field ends the read
    // with the pipe's IOException.
    const std::vector<Case> cases = {
        {"unknown type", bytes({0x04}), "InvalidDataException invlid type data"},
        {"type 0", bytes({0x00}), "InvalidDataException invlid type data"},
        {"peer closes at once", "", "IOException read from named pipe failed 'The pipe has been ended. '"},
        {"peer closes in the length", bytes({0x02, 0x05, 0x00}),
         "IOException read from named pipe failed 'The pipe has been ended. '"},
        {"peer closes in the data", bytes({0x02, 0x05, 0, 0, 0}) + "abc",
         "IOException read from named pipe failed 'The pipe has been ended. '"},
        {"length above 64 KiB", bytes({0x02, 0x01, 0x00, 0x01, 0x00}),
         "LengthException data length too big. 65536"},
        {"length of 4 GiB - 1", bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF}),
         "LengthException data length too big. 65536"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
        // Each byte in a write of its own, then the client closes its end.
        auto client = std::make_unique<NamedPipe>(mName, NamedPipe::CLIENT_MODE);
        std::thread writer(
            [&]
            {
                try
                {
                    for (char byte : c.sent)
                        client->transmit(std::string(1, byte));
                }
                catch (const trevalk::IOException&)
                {
                    // The server ended the connection first.
                }
                // Closing the client's end after the last byte lets the server see the pipe ended
                // in the truncation cases.
                client.reset();
            });
        server.waitForClient();
        std::string message;
        try
        {
            server.receive();
            message = "no exception";
        }
        catch (const trevalk::InvalidDataException& e)
        {
            message = std::string("InvalidDataException ") + e.what();
        }
        catch (const trevalk::LengthException& e)
        {
            message = std::string("LengthException ") + e.what();
        }
        catch (const trevalk::IOException& e)
        {
            message = std::string("IOException ") + e.what();
        }
        // The server drops the connection before the join, so the next case can create a server on
        // the same name.
        server.disconnectClient();
        writer.join();
        EXPECT_EQ(c.message, message);
    }
}

TEST_F(BlockNamedPipeTest, ABlockWhoseRestDoesNotComeEndsAfterItsBound)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipe client(mName, NamedPipe::CLIENT_MODE);
    // The write returns once the server has read the type byte.
    std::thread writer([&] { client.transmit(trevalk::Byte(0x02)); });
    server.waitForClient();
    // Only the type byte is sent, so receive must wait the full 5 s bound before throwing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("block not complete within 5 seconds",
              messageOf<trevalk::IOException>([&] { server.receive(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    writer.join();
}

TEST_F(BlockNamedPipeTest, AStopEndsTheWaitForTheRestOfABlock)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipe client(mName, NamedPipe::CLIENT_MODE);
    server.waitForClient();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::string message;
    std::thread reader(
        [&]
        {
            message = messageOf<trevalk::CanceledException>(
                [&]
                {
                    // Until the type byte comes, each of the pipe's waits ends alone.
                    for (const auto start = std::chrono::steady_clock::now();;)
                    {
                        try
                        {
                            // Each call reuses the loop's start, so the block's bound counts from
                            // the first call, not from each retry.
                            server.receive(start, [&] { return stop.load(); });
                            return;
                        }
                        catch (const trevalk::TimeoutException&)
                        {
                        }
                    }
                });
            done = true;
        });
    // The write returns once the server has read the type byte.
    client.transmit(trevalk::Byte(0x02));
    // Raised once the type byte is read, so the stop must be noticed while waiting for the length,
    // ending with CanceledException.
    stop = true;
    EXPECT_TRUE(trevalk::test::waitFor([&] { return done.load(); }, std::chrono::milliseconds(1500)))
        << "the wait for the rest did not look at the stop";
    reader.join();
    EXPECT_EQ("block not complete: receive stopped", message);
}

TEST_F(BlockNamedPipeTest, AStopEndsTheWaitForAReaderThatDoesNotRead)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipe client(mName, NamedPipe::CLIENT_MODE);
    server.waitForClient();
    std::atomic<bool> stop{false};
    // The predicate is checked while a transmit waits for a reader.
    server.stopTransmitWhen([&] { return stop.load(); });
    std::atomic<DWORD> writerId{0};
    std::atomic<bool> done{false};
    std::string message;
    std::thread writer(
        [&]
        {
            writerId = GetCurrentThreadId();
            message = messageOf<trevalk::CanceledException>(
                [&] { server.transmit(BlockNamedPipe::ResponseErrorBlock("invalid request")); });
            done = true;
        });
    // The answer's first byte waits for the client, which does not read.
    EXPECT_TRUE(trevalk::test::waitFor([&] { return writerId.load() != 0; }));
    // waitUntilBlocked waits until the writer thread is stuck in its write, so the stop is raised
    // during that wait and not before it.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(writerId));
    stop = true;
    EXPECT_TRUE(trevalk::test::waitFor([&] { return done.load(); }, std::chrono::milliseconds(1500)))
        << "the wait for the reader did not look at the stop";
    writer.join();
    // The message names the write and the stop that ended it.
    EXPECT_EQ("write to named pipe not complete: transmit stopped", message);
}

TEST_F(BlockNamedPipeTest, AnAnswerWhoseRestDoesNotComeEndsTheClientsReadAfterItsBound)
{
    // What a server sends of an answer before it stops; each case on a pipe
    // of its own, all at once.
    const std::vector<std::vector<std::string>> cases = {
        {bytes({0x03}), bytes({0x07, 0x00})},                                  // half the length
        {bytes({0x03}), bytes({0x07, 0x00, 0x00, 0x00})},                      // the header alone
        {bytes({0x03}), bytes({0x07, 0x00, 0x00, 0x00}), bytes({0x82, 0x06})}, // half the data
    };
    struct Run
    {
        std::unique_ptr<NamedPipe> server;
        std::unique_ptr<BlockNamedPipe> client;
        std::thread reader;
        std::string message;
        std::chrono::steady_clock::duration took{};
        std::atomic<bool> done{false};
    };
    // Sized once and never grown: each Run holds a thread and an atomic, and its reader captures
    // &run, so the elements must keep their addresses.
    std::vector<Run> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        Run& run = runs[i];
        // A separate name for each case lets all three wait at the same time, so the test takes
        // about one 5 s bound instead of three.
        const std::string name = PipeTest::pipeName("truncated-" + std::to_string(i));
        run.server = std::make_unique<NamedPipe>(name, NamedPipe::SERVER_MODE);
        run.client = std::make_unique<BlockNamedPipe>(name, NamedPipe::CLIENT_MODE);
        run.reader = std::thread(
            [&run]
            {
                const auto start = std::chrono::steady_clock::now();
                run.message = messageOf<trevalk::IOException>([&] { run.client->receive(); });
                run.took = std::chrono::steady_clock::now() - start;
                run.done = true;
            });
        run.server->waitForClient();
        for (const std::string& field : cases[i])
            run.server->transmit(field);
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        Run& run = runs[i];
        SCOPED_TRACE(i);
        // The eight-second limit leaves room beyond the 5 s bound before the read counts as stuck.
        EXPECT_TRUE(trevalk::test::waitFor([&] { return run.done.load(); }, std::chrono::seconds(8)))
            << "the client still waits for the rest";
        // Closing the server's end ends a read that still waits.
        run.server.reset();
        run.reader.join();
        EXPECT_EQ("block not complete within 5 seconds", run.message);
        EXPECT_GE(run.took, std::chrono::seconds(5));
    }
}

TEST_F(BlockNamedPipeTest, ATrickledBlockIsCutOffWithinItsBoundOfItsFirstByte)
{
    // Each end on a pipe of its own, both at once.
    auto server = std::async(std::launch::async, serverReadsATrickle, PipeTest::pipeName("trickling-client"));
    auto client = std::async(std::launch::async, clientReadsATrickle, PipeTest::pipeName("trickling-server"));
    const std::pair<const char*, TrickleOutcome> outcomes[] = {{"the server's read", server.get()},
                                                               {"the client's read", client.get()}};
    for (const auto& outcome : outcomes)
    {
        SCOPED_TRACE(outcome.first);
        EXPECT_EQ("block not complete within 5 seconds", outcome.second.message);
        // The read must last at least the 5 s bound.
        EXPECT_GE(outcome.second.took.count(), 5000);
        // The bound, one read of the trickle and room for a loaded machine.
        EXPECT_LT(outcome.second.took.count(), 6500) << "the trickle was not cut off";
    }
}

TEST_F(BlockNamedPipeTest, NothingToReadIsTheServersTimeout)
{
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipe client(mName, NamedPipe::CLIENT_MODE);
    server.waitForClient();
    // With no byte at all, the server's receive throws TimeoutException rather than waiting for
    // the block's bound.
    EXPECT_EQ("read from named pipe timeout",
              messageOf<trevalk::TimeoutException>([&] { server.receive(); }));
}
