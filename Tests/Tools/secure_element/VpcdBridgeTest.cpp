/*
 * Tests the bridge that reaches a card over TCP. A scripted card checks the framing and the order
 * of messages, a card that stays silent or hangs up makes calls return empty, and a real vicc
 * process, where one can run, answers a challenge. The bridge listens on a port it picks, a card
 * connects to it, and waitForCard reports that connection.
 */
#include "VpcdBridge.h"
#include "ViccProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace trevalk::Simulator;
using namespace std::chrono_literals;

namespace
{
// A scripted card on the other end of the bridge: connects, then answers the
// bridge's messages as the vpcd protocol says, recording what it received.
class ScriptedCard
{
public:
    // Connects to the bridge over loopback; a failed connect is recorded as a test failure rather
    // than thrown.
    explicit ScriptedCard(std::uint16_t port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    }
    ~ScriptedCard()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // Reads one message: a two-byte big-endian length, then that many bytes; empty when the length
    // header cannot be read because the peer is gone.
    Bytes receive()
    {
        std::uint8_t h[2];
        if (!readAll(h, 2))
            return {};
        // Header bytes 00 05, for example, give a 5-byte body.
        Bytes m((h[0] << 8) | h[1]);
        readAll(m.data(), m.size());
        return m;
    }
    void send(const Bytes& m)
    {
        // Frames the message the same way, length high byte then low byte; MSG_NOSIGNAL turns a
        // closed peer into a failed send instead of SIGPIPE.
        Bytes f = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
        f.insert(f.end(), m.begin(), m.end());
        ASSERT_EQ(static_cast<ssize_t>(f.size()), ::send(mFd, f.data(), f.size(), MSG_NOSIGNAL));
    }
    void hangUp()
    {
        ::close(mFd);
        // -1 keeps the destructor from closing the descriptor a second time.
        mFd = -1;
    }

private:
    // recv may return fewer bytes than asked, so it loops; 0 (peer closed) or an error ends with
    // false.
    bool readAll(std::uint8_t* d, std::size_t n)
    {
        std::size_t got = 0;
        while (got < n)
        {
            const ssize_t r = ::recv(mFd, d + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int mFd = -1;
};
} // namespace

TEST(VpcdBridgeTest, SpeaksTheVpcdProtocol)
{
    VpcdBridge bridge;
    ASSERT_NE(0, bridge.port());
    ScriptedCard card(bridge.port());
    ASSERT_TRUE(bridge.waitForCard(5s));

    // The card answers on its own thread because each bridge call blocks until its answer arrives;
    // seen is read only after the join.
    std::vector<Bytes> seen;
    std::thread answering(
        [&]
        {
            seen.push_back(card.receive()); // power on
            seen.push_back(card.receive()); // get ATR
            card.send({0x3B, 0x00});
            seen.push_back(card.receive()); // APDU
            card.send({0x90, 0x00});
            seen.push_back(card.receive()); // reset (second power on)
            seen.push_back(card.receive()); // get ATR
            card.send({0x3B, 0x00});
            seen.push_back(card.receive()); // power off
        });
    EXPECT_EQ((Bytes{0x3B, 0x00}), bridge.powerOn());
    EXPECT_EQ((Bytes{0x90, 0x00}), bridge.transmit({0x00, 0xA4, 0x04, 0x00}));
    EXPECT_EQ((Bytes{0x3B, 0x00}), bridge.powerOn());
    bridge.powerOff();
    answering.join();
    // The one-byte control messages as the thread's comments name them: 01 power on, 04 get ATR,
    // 02 reset, 00 power off; an APDU goes across unchanged.
    const std::vector<Bytes> expected = {{0x01}, {0x04}, {0x00, 0xA4, 0x04, 0x00}, {0x02}, {0x04}, {0x00}};
    EXPECT_EQ(expected, seen);
    EXPECT_FALSE(bridge.isPowered());
}

// With no card, waitForCard times out and powerOn returns empty. A card that never answers within
// the 100 ms answer time-out, or one that hangs up, leaves powerOn empty and the bridge
// disconnected, and the bridge then takes the next card.
TEST(VpcdBridgeTest, CardThatLeavesOrStaysSilentAnswersNothing)
{
    VpcdBridge bridge;
    EXPECT_FALSE(bridge.waitForCard(10ms));
    EXPECT_TRUE(bridge.powerOn().empty());

    ScriptedCard card(bridge.port());
    ASSERT_TRUE(bridge.waitForCard(5s));
    bridge.setAnswerTimeout(100ms);
    EXPECT_TRUE(bridge.powerOn().empty()) << "no answer-to-reset arrives";
    EXPECT_FALSE(bridge.isConnected());

    ScriptedCard second(bridge.port());
    ASSERT_TRUE(bridge.waitForCard(5s));
    second.hangUp();
    EXPECT_TRUE(bridge.powerOn().empty());
    EXPECT_FALSE(bridge.isConnected());
}

// Skips, with vicc's own reason, where it cannot run; vicc gets 20 s to connect, and an 8-byte
// challenge must come back as 10 bytes ending in 90 00.
TEST(VpcdBridgeTest, ExchangesApdusWithVicc)
{
    std::string why;
    if (!ViccProcess::available(&why))
        GTEST_SKIP() << "vicc cannot run here: " << why;
    VpcdBridge bridge;
    ViccProcess vicc(bridge.port());
    ASSERT_TRUE(bridge.waitForCard(20s)) << "vicc did not connect";
    const Bytes atr = bridge.powerOn();
    ASSERT_GE(atr.size(), 2u);
    EXPECT_EQ(0x3B, atr[0]);
    const Bytes challenge = bridge.transmit({0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_EQ(10u, challenge.size());
    EXPECT_EQ((Bytes{0x90, 0x00}), Bytes(challenge.end() - 2, challenge.end()));
    bridge.powerOff();
}
