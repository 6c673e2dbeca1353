// Test helper: the tray program's side of the driver's pipe, scripted. It
// serves the system's pipe name (under the TREVALK_PIPE_DIR of the test) with
// the real listening tasks and answers every request with the block that the
// script gives; it records the requests.
//
//   PipeTest::TempPipeDirectory pipes;
//   ScriptedTray tray(ScriptedTray::typed("123456"));
//   ... code that asks for the session key ...
//   EXPECT_EQ(1u, tray.requests().size());
#pragma once

#include "BlockNamedPipe.h"
#include "NamedPipeClientServer.h"
#include "TrayApplicationMessage.h"

#include <Poco/SharedPtr.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

class ScriptedTray
{
public:
    /// The answer block of a dialog in which the user typed text (the empty
    /// text: the user cancelled).
    static BlockNamedPipe::Block typed(const std::string& text)
    {
        return BlockNamedPipe::ResponseMessageBlock(
            windows::pcsc::TrayApplicationMessage::QuerySessionKeyResponse(text).serialize());
    }

    /// Starts listening at once, with one instance.
    explicit ScriptedTray(BlockNamedPipe::Block answer)
        : mCallback(new Callback(std::move(answer))), mServer(NamedPipeClientServer::PIPE_NAME)
    {
        mServer.startListening(mCallback, 1);
    }

    ScriptedTray(const ScriptedTray&) = delete;
    ScriptedTray& operator=(const ScriptedTray&) = delete;

    /// The data of every request block so far, in order.
    std::vector<std::string> requests() const { return mCallback->requests(); }

    /// Whether count requests came within the time.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) const
    {
        return mCallback->waitFor(count, within);
    }

private:
    class Callback : public NamedPipeClientServer::ServerMessageCallback
    {
    public:
        explicit Callback(BlockNamedPipe::Block answer) : mAnswer(std::move(answer)) {}

        void transmit(std::string) override {}

        void transceive(Poco::SharedPtr<NamedPipeClientServer::PipeObject> pipe, std::string request) override
        {
            {
                const auto session = pipe->getExclusiveSession();
                (*session->get())->transmit(mAnswer);
            }
            std::lock_guard<std::mutex> guard(mLock);
            mRequests.push_back(request);
            mChanged.notify_all();
        }

        std::vector<std::string> requests() const
        {
            std::lock_guard<std::mutex> guard(mLock);
            return mRequests;
        }

        bool waitFor(std::size_t count, std::chrono::milliseconds within) const
        {
            std::unique_lock<std::mutex> lock(mLock);
            return mChanged.wait_for(lock, within, [&] { return mRequests.size() >= count; });
        }

    private:
        const BlockNamedPipe::Block mAnswer;
        mutable std::mutex mLock;
        mutable std::condition_variable mChanged;
        std::vector<std::string> mRequests;
    };

    Poco::SharedPtr<Callback> mCallback;
    NamedPipeClientServer mServer;
};

} // namespace test
} // namespace trevalk
