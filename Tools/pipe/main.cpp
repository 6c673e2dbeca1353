// trevalk-pipe-peer: the two ends of the session-key exchange as programs of
// their own, for trying the pipe between two processes.
//
//   trevalk-pipe-peer query          asks for a session key as the reader driver
//                                    does; exit 0 when the answer equals the
//                                    line on standard input, 1 when it differs,
//                                    2 on an error (its text on standard error)
//   trevalk-pipe-peer serve COUNT    answers COUNT questions with the line on
//                                    standard input, as the tray program does;
//                                    prints "listening" once it offers the pipe
//
// The key travels on standard input, never on the command line; neither end
// prints it. TREVALK_PIPE_DIR names the pipe directory.
#include "BlockNamedPipe.h"
#include "NamedPipeClientServer.h"
#include "TrayApplicationMessage.h"

#include "winbase_mem.h"
#include <trevalk/WipeGuard.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace
{
using trevalk::BlockNamedPipe;
using trevalk::NamedPipeClientServer;
namespace Message = trevalk::windows::pcsc::TrayApplicationMessage;

class Answerer : public NamedPipeClientServer::ServerMessageCallback
{
public:
    explicit Answerer(std::string key) : mKey(std::move(key)) {}
    ~Answerer() override { SecureZeroMemory(mKey.data(), mKey.size()); }

    void transmit(std::string) override {}

    void transceive(Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe, std::string request) override
    {
        Message::QuerySessionKey::parse(request);
        {
            const auto session = pipe->getExclusiveSession();
            (*session->get())
                ->transmit(
                    BlockNamedPipe::ResponseMessageBlock(Message::QuerySessionKeyResponse(mKey).serialize()));
        }
        std::lock_guard<std::mutex> guard(mLock);
        ++mAnswered;
        mChanged.notify_all();
    }

    void waitForAnswers(unsigned count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [&] { return mAnswered >= count; });
    }

private:
    std::string mKey;
    std::mutex mLock;
    std::condition_variable mChanged;
    unsigned mAnswered = 0;
};

int query()
{
    std::string expected;
    const trevalk::WipeGuard wipeExpected(expected);
    std::getline(std::cin, expected);
    try
    {
        NamedPipeClientServer channel(NamedPipeClientServer::PIPE_NAME);
        std::string answer = Message::QuerySessionKeyResponse::parse(
                                 channel.transceive(Message::QuerySessionKey("tvVantix").serialize()))
                                 .getSessionKey();
        const trevalk::WipeGuard wipeAnswer(answer);
        const bool same = answer == expected;
        std::cout << (same ? "answer as expected" : "answer differs") << std::endl;
        return same ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        return 2;
    }
}

int serve(unsigned count)
{
    std::string key;
    std::getline(std::cin, key);
    Poco::SharedPtr<Answerer> answerer(new Answerer(key));
    SecureZeroMemory(key.data(), key.size());
    NamedPipeClientServer channel(NamedPipeClientServer::PIPE_NAME);
    channel.startListening(answerer, 1);
    std::cout << "listening" << std::endl;
    answerer->waitForAnswers(count);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "query" && argc == 2)
        return query();
    if (command == "serve" && argc == 3)
        return serve(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    std::cerr << "usage: trevalk-pipe-peer query | serve COUNT" << std::endl;
    return 64;
}
