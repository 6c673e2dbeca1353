// The request/response channel: server and client in one process.
#include "NamedPipeClientServer.h"
#include "BlockNamedPipe.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"
#include "TrayApplicationMessage.h"
#include "WaitFor.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using trevalk::BlockNamedPipe;
using trevalk::NamedPipe;
using trevalk::NamedPipeClientServer;
namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;
using PipeTest::bytes;
using PipeTest::messageOf;

namespace
{
/// Answers each session-key question with its key, after waiting until the
/// requests of its group of `together` have arrived (it counts the answers
/// that it gave without them); records what it was given.
class AnsweringCallback : public NamedPipeClientServer::ServerMessageCallback
{
public:
    explicit AnsweringCallback(std::string key, int together = 1) : mKey(std::move(key)), mTogether(together)
    {
    }

    void transmit(std::string request) override
    {
        std::lock_guard<std::mutex> guard(mLock);
        mMessages.push_back(request);
        mChanged.notify_all();
    }

    void transceive(Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe, std::string request) override
    {
        {
            std::unique_lock<std::mutex> lock(mLock);
            mRequests.push_back(request);
            mChanged.notify_all();
            const std::size_t group = (mRequests.size() + mTogether - 1) / mTogether * mTogether;
            if (!mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mRequests.size() >= group; }))
                ++mAnsweredAlone;
        }
        Message::QuerySessionKey::parse(request);
        const auto session = pipe->getExclusiveSession();
        (*session->get())
            ->transmit(
                BlockNamedPipe::ResponseMessageBlock(Message::QuerySessionKeyResponse(mKey).serialize()));
    }

    int answeredAlone() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mAnsweredAlone;
    }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mRequests;
    }
    bool waitForMessages(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mMessages.size() >= count; });
    }
    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mMessages;
    }

private:
    const std::string mKey;
    const std::size_t mTogether;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mRequests;
    std::vector<std::string> mMessages;
    int mAnsweredAlone = 0;
};

/// Takes the pipe object's exclusive session for the whole request, as a
/// callback that asks its user does (the tray's session-key dialog), and
/// answers with "key" once released.
class HoldingCallback : public NamedPipeClientServer::ServerMessageCallback
{
public:
    void transmit(std::string) override {}

    void transceive(Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe, std::string) override
    {
        const auto session = pipe->getExclusiveSession();
        std::unique_lock<std::mutex> lock(mLock);
        mHolding = true;
        mChanged.notify_all();
        // Bounded, so that a test that fails still ends.
        mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mReleased; });
        lock.unlock();
        (*session->get())
            ->transmit(
                BlockNamedPipe::ResponseMessageBlock(Message::QuerySessionKeyResponse("key").serialize()));
    }

    bool waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mHolding; });
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHolding = false;
    bool mReleased = false;
};

std::string query()
{
    return Message::QuerySessionKey("tvVantix").serialize();
}

class NamedPipeClientServerTest : public ::testing::Test
{
protected:
    std::string ask(NamedPipeClientServer& channel)
    {
        return Message::QuerySessionKeyResponse::parse(channel.transceive(query())).getSessionKey();
    }

    /// Writes the bytes to a fresh client connection, each field on its own,
    /// and closes it.
    void sendRaw(const std::vector<std::string>& fields)
    {
        NamedPipe client(mName, NamedPipe::CLIENT_MODE);
        for (const std::string& field : fields)
            client.transmit(field);
    }

    PipeTest::TempPipeDirectory mPipes;
    const std::string mName = PipeTest::pipeName();
};
} // namespace

TEST_F(NamedPipeClientServerTest, TheSystemsPipeNameIsFixed)
{
    EXPECT_STREQ("\\\\.\\pipe\\tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52",
                 NamedPipeClientServer::PIPE_NAME);
}

TEST_F(NamedPipeClientServerTest, AQueryIsAnsweredOnTheListeningTask)
{
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("0123456789ABCDEF0123456789ABCDEF"));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);
    NamedPipeClientServer client(mName);
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF", ask(client));
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF", ask(client)) << "the task serves the next client";
    EXPECT_EQ((std::vector<std::string>{query(), query()}), callback->requests());
}

TEST_F(NamedPipeClientServerTest, TheQueryAndTheAnswerOnTheWire)
{
    NamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipeClientServer client(mName);
    std::string reply;
    std::thread asker([&] { reply = client.transceive(query()); });
    server.waitForClient();
    std::string request;
    while (request.size() < 14)
        request += server.receive(64);
    EXPECT_EQ(bytes({0x02, 0x09, 0x00, 0x00, 0x00, 0x01, 0x74, 0x76, 0x56, 0x61, 0x6E, 0x74, 0x69, 0x78}),
              request);
    server.transmit(bytes({0x03}));
    server.transmit(bytes({0x03, 0x00, 0x00, 0x00}));
    server.transmit(bytes({0x82, 0x4B, 0x31}));
    asker.join();
    EXPECT_EQ(bytes({0x82, 0x4B, 0x31}), reply);
}

TEST_F(NamedPipeClientServerTest, TheAnswersTypeDecidesTheResult)
{
    struct Case
    {
        BlockNamedPipe::Block answer;
        std::string result;
    };
    const Case cases[] = {
        {BlockNamedPipe::ResponseMessageBlock(""), "reply "},
        {BlockNamedPipe::ResponseErrorBlock("anything"), "ErrorResponseException remote error"},
        {BlockNamedPipe::TransmitMessageBlock("x"), "IOException tranceive error. invalid response type"},
        {BlockNamedPipe::TransceiveMessageBlock("x"), "IOException tranceive error. invalid response type"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.result);
        BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
        NamedPipeClientServer client(mName);
        std::string result;
        std::thread asker(
            [&]
            {
                try
                {
                    result = "reply " + client.transceive("q");
                }
                catch (const NamedPipeClientServer::ErrorResponseException& e)
                {
                    result = std::string("ErrorResponseException ") + e.what();
                }
                catch (const trevalk::IOException& e)
                {
                    result = std::string("IOException ") + e.what();
                }
            });
        server.waitForClient();
        EXPECT_EQ("q", server.receive().getData());
        server.transmit(c.answer);
        asker.join();
        EXPECT_EQ(c.result, result);
    }
}

TEST_F(NamedPipeClientServerTest, TwoInstancesServeTwoClientsAtOnce)
{
    // The callback answers only once both requests of a pair are in; pairs
    // of clients that start together, one pair after the other.
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("key", 2));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 2);
    for (int round = 0; round < 10; ++round)
    {
        std::string first, second;
        std::thread a(
            [&]
            {
                NamedPipeClientServer client(mName);
                first = ask(client);
            });
        std::thread b(
            [&]
            {
                NamedPipeClientServer client(mName);
                second = ask(client);
            });
        a.join();
        b.join();
        EXPECT_EQ("key", first);
        EXPECT_EQ("key", second);
    }
    EXPECT_EQ(0, callback->answeredAlone()) << "requests of a pair were served one after the other";
}

TEST_F(NamedPipeClientServerTest, ABadClientIsDroppedAndTheNextOneServed)
{
    trevalk::test::LogCapture capture(4);
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("key"));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);
    NamedPipeClientServer client(mName);

    sendRaw({bytes({0x04})}); // an unknown type byte
    EXPECT_EQ("key", ask(client));
    sendRaw({}); // a client that closes at once
    EXPECT_EQ("key", ask(client));
    sendRaw({bytes({0x02}), bytes({0x09, 0x00})}); // a partial block
    EXPECT_EQ("key", ask(client));
    // The callback refuses the request: no answer, the connection ends.
    EXPECT_EQ("read from named pipe failed 'The pipe has been ended. '",
              messageOf<trevalk::IOException>([&] { client.transceive(bytes({0x82})); }));
    EXPECT_EQ("key", ask(client));

    EXPECT_TRUE(capture.contains("named pipe client dropped (trevalk::Exception: 'invlid type data')"));
    EXPECT_TRUE(
        capture.contains("named pipe client dropped (trevalk::Exception: 'read from named pipe failed"));
    EXPECT_TRUE(capture.contains("named pipe client dropped (trevalk::Exception: 'invalid message type')"));
    EXPECT_EQ(5u, callback->requests().size());
}

TEST_F(NamedPipeClientServerTest, AClientThatSendsNothingIsDroppedSoThatALaterQueryIsServed)
{
    trevalk::test::LogCapture capture(4);
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("key"));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);
    // Takes the one instance and never writes; for a second nothing comes
    // back to it either.
    NamedPipe silent(mName, NamedPipe::CLIENT_MODE);
    ASSERT_TRUE(silent.isConnected());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ("read from named pipe timeout",
                  messageOf<trevalk::TimeoutException>([&] { silent.receive(1); }));

    // The query's client keeps trying for about 5 seconds, longer than the
    // silent client is kept.
    NamedPipeClientServer client(mName);
    EXPECT_EQ("key", ask(client));
    EXPECT_EQ("read from named pipe failed 'The pipe has been ended. '",
              messageOf<trevalk::IOException>([&] { silent.receive(1); }));
    EXPECT_TRUE(capture.contains(
        "named pipe client dropped (trevalk::Exception: 'block not complete within 5 seconds')"));
}

TEST_F(NamedPipeClientServerTest, AClientThatDoesNotReadItsAnswerIsDroppedSoThatALaterQueryIsServed)
{
    // Each try of the later query gives up after a few open attempts.
    PipeTest::ShortOpenRetries shortWait;
    trevalk::test::LogCapture capture(4);
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("key"));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);
    // Sends its query whole, then neither reads the answer nor closes.
    BlockNamedPipe holder(mName, NamedPipe::CLIENT_MODE);
    holder.transmit(BlockNamedPipe::TransceiveMessageBlock(query()));
    const auto asked = std::chrono::steady_clock::now();

    NamedPipeClientServer client(mName);
    std::string key;
    trevalk::test::waitFor(
        [&]
        {
            try
            {
                key = ask(client);
                return true;
            }
            catch (const trevalk::IOException&)
            {
                return false;
            }
        },
        std::chrono::seconds(8));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ("key", key) << "the instance stays with the client that does not read";
    // The bound of the answer's write and room for a loaded machine.
    EXPECT_LT(took.count(), 6500);
    EXPECT_TRUE(capture.contains("named pipe client dropped (trevalk::Exception: 'write to named pipe not "
                                 "complete within 5 seconds')"));
}

TEST_F(NamedPipeClientServerTest, TheAnswerMayBeginLaterThanItsRestMayTake)
{
    // The user may take longer to answer than the rest of a block may take
    // once it has begun: the client waits for the answer's first byte
    // without a bound.
    trevalk::test::LogCapture capture(8);
    BlockNamedPipe server(mName, NamedPipe::SERVER_MODE);
    NamedPipeClientServer client(mName);
    std::string reply;
    std::thread asker([&] { reply = client.transceive(query()); });
    server.waitForClient();
    EXPECT_EQ(query(), server.receive().getData());
    const auto asked = std::chrono::steady_clock::now();
    // Each of the client's pipe waits ends after 250 ms with a time-out.
    const auto waits = [&] { return capture.recordsWith("read from named pipe timeout").size(); };
    EXPECT_TRUE(trevalk::test::waitFor(
        [&] { return std::chrono::steady_clock::now() - asked > std::chrono::seconds(5) && waits() >= 20; },
        std::chrono::seconds(10)));
    server.transmit(BlockNamedPipe::ResponseMessageBlock("late"));
    asker.join();
    EXPECT_EQ("late", reply);
}

TEST_F(NamedPipeClientServerTest, OneWayMessagesAndStrayAnswersGetNoReply)
{
    Poco::SharedPtr<AnsweringCallback> callback(new AnsweringCallback("key"));
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);

    sendRaw({bytes({0x01}), bytes({0x02, 0, 0, 0}), "hi"});
    ASSERT_TRUE(callback->waitForMessages(1));
    EXPECT_EQ("hi", callback->messages()[0]);

    // An answer block sent to the server is read and ignored: the client's
    // read ends with the connection.
    BlockNamedPipe stray(mName, NamedPipe::CLIENT_MODE);
    EXPECT_EQ(
        "read from named pipe failed 'The pipe has been ended. '",
        messageOf<trevalk::IOException>([&] { stray.tranceive(BlockNamedPipe::ResponseMessageBlock("x")); }));

    NamedPipeClientServer client(mName);
    EXPECT_EQ("key", ask(client));
}

TEST_F(NamedPipeClientServerTest, StoppingWhileTheTaskWaitsForAClientIsQuick)
{
    const auto start = std::chrono::steady_clock::now();
    {
        NamedPipeClientServer server(mName);
        server.startListening(Poco::SharedPtr<AnsweringCallback>(new AnsweringCallback("key")), 1);
        EXPECT_TRUE(BleTest::waitFor([&] { return ::access(mPipes.folder().c_str(), F_OK) == 0; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(NamedPipeClientServerTest, StoppingWhileAClientStallsOrTricklesInsideItsBlockIsQuick)
{
    // The client's write returns once the server has read it. It stalls after
    // its type byte, or announces 1,000 bytes and sends one every 100 ms, so
    // that none of the server's waits times out.
    for (const bool trickles : {false, true})
    {
        SCOPED_TRACE(trickles ? "trickles" : "stalls");
        trevalk::test::LogCapture capture(4);
        auto server = std::make_unique<NamedPipeClientServer>(mName);
        server->startListening(Poco::SharedPtr<AnsweringCallback>(new AnsweringCallback("key")), 1);
        NamedPipe client(mName, NamedPipe::CLIENT_MODE);
        std::unique_ptr<PipeTest::Trickle> trickle;
        if (trickles)
        {
            trickle = std::make_unique<PipeTest::Trickle>(PipeTest::transmitsTo<trevalk::IOException>(client),
                                                          PipeTest::bytes({0x02, 0xE8, 0x03, 0x00, 0x00}));
            // Each write returns once the server has read it: well inside
            // the block, none of the server's waits timed out.
            ASSERT_TRUE(trevalk::test::waitFor([&] { return trickle->trickled() >= 5; }));
        }
        else
        {
            client.transmit(trevalk::Byte(0x02));
        }

        std::atomic<bool> stopped{false};
        std::thread stopper(
            [&]
            {
                server.reset();
                stopped = true;
            });
        // Well under the 5 seconds that the client's block may take.
        EXPECT_TRUE(trevalk::test::waitFor([&] { return stopped.load(); }, std::chrono::milliseconds(1500)))
            << "the stop waits for the rest of the block";
        stopper.join();
        EXPECT_FALSE(capture.contains("named pipe client dropped")) << "a stop is no client's failure";
    }
}

TEST_F(NamedPipeClientServerTest, ACountOfZeroOffersNoInstance)
{
    NamedPipeClientServer server(mName);
    server.startListening(Poco::SharedPtr<AnsweringCallback>(new AnsweringCallback("key")), 0);
    EXPECT_NE(0, ::access(mPipes.folder().c_str(), F_OK));
}

TEST_F(NamedPipeClientServerTest, TheOfferedInstancesAreCountedWhileACallbackHoldsThePipe)
{
    // The tray program asks for the count on its window thread before it
    // makes its window and icon; a query that came first may have its
    // callback holding the pipe for as long as the user takes.
    Poco::SharedPtr<HoldingCallback> callback(new HoldingCallback);
    NamedPipeClientServer server(mName);
    server.startListening(callback, 1);
    std::string key;
    std::thread asker(
        [&]
        {
            NamedPipeClientServer client(mName);
            key = ask(client);
        });
    const bool holding = callback->waitUntilHolding();
    std::future<unsigned> counted;
    bool answered = false;
    if (holding)
    {
        counted = std::async(std::launch::async, [&server] { return server.offeredInstances(); });
        answered = counted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    callback->release();
    asker.join();
    ASSERT_TRUE(holding) << "the query did not reach the callback";
    EXPECT_TRUE(answered) << "the count waited for the callback";
    EXPECT_EQ(1u, counted.get());
    EXPECT_EQ("key", key);
}
