// A session-key query and its answer between two processes, and the
// refusal of a client that runs as nobody.
#include "NamedPipeClientServer.h"
#include "PipeTestSupport.h"
#include "TrayApplicationMessage.h"

#include "BlockNamedPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

using trevalk::BlockNamedPipe;
using trevalk::NamedPipeClientServer;
namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;

namespace
{
// The key the helper reads on its input line and the key that CountingAnswerer answers with, so
// each side can check the other's reply.
const char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

/// The helper program as a child: its standard input gets a line, its
/// standard output is read back; optionally run as another account.
class Peer
{
public:
    // A uid of -1 means the child keeps the test's own account.
    Peer(const std::vector<std::string>& arguments, const std::string& line,
         uid_t uid = static_cast<uid_t>(-1))
    {
        int in[2], out[2];
        // If either pipe cannot be made, the Peer keeps mPid and mOut at -1, so the destructor
        // neither kills nor closes anything.
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        // The argument vector is built before the fork so that the child only has to make system
        // calls; it points into program and copies, which live until the constructor returns.
        std::vector<char*> argv;
        std::string program = TREVALK_PIPE_PEER;
        argv.push_back(&program[0]);
        std::vector<std::string> copies = arguments;
        for (std::string& a : copies)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0)
        {
            // Only system calls here: the test process has threads.
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // The child switches to the given account before exec. Exit code 120 means the switch
            // failed and 121 means exec failed; the nobody test skips on either code.
            if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(120);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The input pipe is closed right after the single line is written, so the helper sees end
        // of input after that line.
        const std::string text = line + "\n";
        if (::write(in[1], text.data(), text.size()) < 0)
            ADD_FAILURE() << "no input for the peer";
        ::close(in[1]);
        mOut = out[0];
    }
    ~Peer()
    {
        // A child already reaped by exitCode is not signalled; any other child is killed and
        // reaped so that no process outlives the test.
        if (mPid > 0 && !mExited)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            ::close(mOut);
    }

    /// The next line of its output, or "" when none came within the time.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{mOut, POLLIN, 0};
            // A poll result other than 1 (a time-out or an error) ends the read with "", even if
            // part of a line was already read.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return "";
            char c = 0;
            // Bytes are read one at a time so nothing past the newline is consumed. At end of
            // input the partial line is returned; for output "listening\n" the result is
            // "listening".
            if (::read(mOut, &c, 1) != 1 || c == '\n')
                return line;
            line.push_back(c);
        }
    }

    /// Its exit code, waiting at most the time; -1 when it did not end.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        int status = 0;
        // WNOHANG keeps each check from blocking, so the time limit bounds the whole wait.
        const bool ended =
            BleTest::waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeout);
        if (!ended)
            return -1;
        mExited = true;
        // A child that ended by a signal also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    bool mExited = false;
};

// Records each request and counts it, then answers it with kKey; one-way messages are ignored.
class CountingAnswerer : public NamedPipeClientServer::ServerMessageCallback
{
public:
    void transmit(std::string) override {}
    void transceive(Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe, std::string request) override
    {
        requests.push_back(request);
        // Counted before the answer leaves: the client may read it, end and be
        // waited for before this thread runs again.
        ++answered;
        // The answer is written while the exclusive session is held.
        const auto session = pipe->getExclusiveSession();
        (*session->get())
            ->transmit(
                BlockNamedPipe::ResponseMessageBlock(Message::QuerySessionKeyResponse(kKey).serialize()));
    }
    std::vector<std::string> requests;
    std::atomic<int> answered{0};
};

class NamedPipeClientServerProcessTest : public ::testing::Test
{
protected:
    PipeTest::TempPipeDirectory mPipes;
};
} // namespace

TEST_F(NamedPipeClientServerProcessTest, AnotherProcessAnswersTheQuery)
{
    Peer server({"serve", "1"}, kKey);
    // The client is made only after the helper reports that it is listening, so its connection
    // finds the server.
    ASSERT_EQ("listening", server.readLine());
    NamedPipeClientServer client(NamedPipeClientServer::PIPE_NAME);
    EXPECT_EQ(kKey, Message::QuerySessionKeyResponse::parse(
                        client.transceive(Message::QuerySessionKey("tvVantix").serialize()))
                        .getSessionKey());
    // Exit code 0 means the helper served the one query and ended.
    EXPECT_EQ(0, server.exitCode());
}

TEST_F(NamedPipeClientServerProcessTest, AnotherProcessAsksAndThisOneAnswers)
{
    Poco::SharedPtr<CountingAnswerer> answerer(new CountingAnswerer);
    NamedPipeClientServer server(NamedPipeClientServer::PIPE_NAME);
    server.startListening(answerer, 1);
    Peer client({"query"}, kKey);
    EXPECT_EQ("answer as expected", client.readLine());
    EXPECT_EQ(0, client.exitCode());
    // Asserted first so that requests[0] is indexed only when a request exists.
    ASSERT_EQ(1, answerer->answered.load());
    EXPECT_EQ(Message::QuerySessionKey("tvVantix").serialize(), answerer->requests[0]);
}

TEST_F(NamedPipeClientServerProcessTest, AClientRunningAsNobodyIsRefused)
{
    // Only root may switch a child to another account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a client as nobody needs the tests to run as root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "this system has no account nobody";
    if (::access(TREVALK_PIPE_PEER, R_OK | X_OK) != 0)
        GTEST_SKIP() << "the helper program cannot be run";
    mPipes.openToAll();

    Poco::SharedPtr<CountingAnswerer> answerer(new CountingAnswerer);
    NamedPipeClientServer server(NamedPipeClientServer::PIPE_NAME);
    server.startListening(answerer, 1);

    Peer refused({"query"}, kKey, nobody->pw_uid);
    const int code = refused.exitCode();
    if (code == 120 || code == 121)
        GTEST_SKIP() << "the helper program cannot be run as nobody here (" << code << ")";
    // Exit code 2 is the helper's result for a query that failed.
    EXPECT_EQ(2, code) << "the query of nobody fails";
    EXPECT_EQ(0, answerer->answered.load()) << "nobody's request never reached the callback";

    // A normal client started afterwards is still served, so the refused connection did not take
    // the only instance for good.
    Peer allowed({"query"}, kKey);
    EXPECT_EQ(0, allowed.exitCode());
    EXPECT_EQ(1, answerer->answered.load());
}
