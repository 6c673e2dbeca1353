// A peripheral on the simulated bus that plays a script of ATT PDUs: accept a
// connection, expect exact bytes, send bytes, close. For tests that check the
// central's traffic byte for byte.
#pragma once

#include "BleTestSupport.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace BleTest
{

// Takes the left side by value and appends the right, so frame() can put a header in front of a
// PDU in one expression without changing either argument.
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// L2CAP basic frame on the ATT channel.
inline Bytes frame(const Bytes& pdu)
{
    // The four header bytes are the PDU length, low byte first, then the ATT channel id 0x0004,
    // also low byte first; a 3-byte PDU thus goes out as 03 00 04 00 followed by its three bytes.
    return Bytes{static_cast<std::uint8_t>(pdu.size()), static_cast<std::uint8_t>(pdu.size() >> 8), 0x04,
                 0x00} +
           pdu;
}

/// A peripheral that plays a script: accept a connection, expect exact bytes,
/// send bytes, close. Mismatches are collected and reported by finish().
class ScriptedPeripheral
{
public:
    // A socket that cannot be bound or listened on is recorded as a test failure rather than
    // thrown, so the test goes on and the script later reports that nobody connected; a path
    // longer than sun_path is cut short by snprintf.
    explicit ScriptedPeripheral(const std::string& folder)
    {
        ::mkdir(folder.c_str(), 0700);
        mPath = folder + "/att.sock";
        mListen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mPath.c_str());
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(mListen, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << mPath;
    }
    // Joins the playing thread before closing the sockets, so play() never works on a closed
    // descriptor; the problems are dropped here, so a test must call finish() itself to see them.
    ~ScriptedPeripheral()
    {
        finish();
        if (mConnection >= 0)
            ::close(mConnection);
        ::close(mListen);
    }

    // The play thread reads mSteps without the lock, so every step must be added before start().
    ScriptedPeripheral& accept() { return add({Step::Accept, {}}); }
    // Expect and reply wrap the PDU in an L2CAP frame; sendRaw sends its bytes exactly as given.
    ScriptedPeripheral& expect(const Bytes& pdu) { return add({Step::Expect, frame(pdu)}); }
    ScriptedPeripheral& reply(const Bytes& pdu) { return add({Step::Send, frame(pdu)}); }
    ScriptedPeripheral& sendRaw(const Bytes& bytes) { return add({Step::Send, bytes}); }
    ScriptedPeripheral& hangUp() { return add({Step::Close, {}}); }
    ScriptedPeripheral& stopReading() { return add({Step::StopReading, {}}); }
    /// The central sends nothing more on this link and closes it.
    ScriptedPeripheral& expectEnd() { return add({Step::End, {}}); }

    void start()
    {
        mThread = std::thread([this] { play(); });
    }
    /// Waits for the script to end; returns what went wrong.
    std::vector<std::string> finish()
    {
        // The joinable check lets finish() run more than once, for example from the test and then
        // from the destructor.
        if (mThread.joinable())
            mThread.join();
        std::lock_guard<std::mutex> guard(mLock);
        return mProblems;
    }

private:
    struct Step
    {
        enum Kind
        {
            Accept,
            Expect,
            Send,
            Close,
            StopReading,
            End
        } kind;
        Bytes bytes;
    };

    ScriptedPeripheral& add(Step step)
    {
        mSteps.push_back(std::move(step));
        return *this;
    }

    // Waits at most 5 seconds, and a timeout or a poll error both count as not readable.
    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }

    void problem(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mProblems.push_back(text);
    }

    // Runs the steps in order; each `return problem(...)` records the first mismatch and ends the
    // script there, so later steps never run.
    void play()
    {
        for (std::size_t i = 0; i < mSteps.size(); ++i)
        {
            const Step& step = mSteps[i];
            switch (step.kind)
            {
            case Step::Accept:
                if (!readable(mListen))
                    return problem("step " + std::to_string(i) + ": nobody connected");
                mConnection = ::accept(mListen, nullptr, nullptr);
                break;
            case Step::Expect:
            {
                // Reads exactly as many bytes as the expected frame holds, over as many recv calls
                // as it takes; a 7-byte frame that arrives as 4 and then 3 bytes still matches,
                // and any bytes past it are left for the next step.
                Bytes got(step.bytes.size());
                std::size_t have = 0;
                while (have < got.size())
                {
                    if (!readable(mConnection))
                        return problem("step " + std::to_string(i) + ": expected " +
                                       trevalk::test::hexFromBytes(step.bytes) + ", got " +
                                       trevalk::test::hexFromBytes(Bytes(got.begin(), got.begin() + have)));
                    const ssize_t n = ::recv(mConnection, got.data() + have, got.size() - have, 0);
                    if (n <= 0)
                        return problem("step " + std::to_string(i) + ": link closed");
                    have += static_cast<std::size_t>(n);
                }
                if (got != step.bytes)
                    return problem("step " + std::to_string(i) + ": expected " +
                                   trevalk::test::hexFromBytes(step.bytes) + ", got " +
                                   trevalk::test::hexFromBytes(got));
                break;
            }
            // MSG_NOSIGNAL keeps a central that has already closed from raising SIGPIPE in the
            // test process.
            case Step::Send:
                ::send(mConnection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                break;
            case Step::Close:
                ::close(mConnection);
                mConnection = -1;
                break;
            case Step::StopReading:
                ::shutdown(mConnection, SHUT_RD);
                break;
            case Step::End:
            {
                // A recv that returns 0 (orderly close) or an error counts as the end; only data
                // fails the step, and at most 64 bytes of it are shown.
                Bytes got(64);
                if (!readable(mConnection))
                    return problem("step " + std::to_string(i) + ": the link stayed open");
                const ssize_t n = ::recv(mConnection, got.data(), got.size(), 0);
                if (n > 0)
                    return problem("step " + std::to_string(i) + ": expected the end, got " +
                                   trevalk::test::hexFromBytes(Bytes(got.begin(), got.begin() + n)));
                break;
            }
            }
        }
    }

    std::string mPath;
    int mListen = -1;
    int mConnection = -1;
    std::vector<Step> mSteps;
    std::thread mThread;
    std::mutex mLock;
    std::vector<std::string> mProblems;
};

} // namespace BleTest
