// The token simulator's GATT side, spoken to as raw ATT over its socket.
#include "BleTestSupport.h"

#include "TokenPeripheral.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

using BleTest::Bytes;
using BleTest::waitFor;
using trevalk::Simulator::TokenBehaviour;
using trevalk::Simulator::TokenPeripheral;

namespace
{
// The address names the device folder under the bus directory, which holds the name file and
// att.sock.
const char kAddress[] = "D0B5C2A01F3E";
// Little-endian forms of the token's 128-bit UUIDs.
const Bytes kServiceLe = {0x6F, 0x82, 0xD8, 0xA6, 0xB8, 0x09, 0x12, 0x94,
                          0x81, 0x41, 0x37, 0xF3, 0xC5, 0x28, 0x39, 0xA6};
const Bytes kWriteLe = {0xE6, 0x03, 0xE7, 0x0A, 0x64, 0x15, 0x02, 0x8E,
                        0xDA, 0x41, 0x3A, 0x5C, 0x83, 0x28, 0x3E, 0x56};
const Bytes kNotifyLe = {0x92, 0xDC, 0xDE, 0x3F, 0xBA, 0x6E, 0xDD, 0x9E,
                         0xE9, 0x49, 0xC2, 0x12, 0x34, 0xA7, 0x09, 0x56};

// a is taken by value, so the left operand is copied and then extended.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A bare central: frames PDUs and reads them back.
class RawCentral
{
public:
    // A failed connect is kept in mConnected rather than thrown, so tests can expect a refused
    // connection once the token has left range.
    explicit RawCentral(const std::string& socketPath)
    {
        mFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawCentral() { ::close(mFd); }
    bool connected() const { return mConnected; }

    void send(const Bytes& pdu)
    {
        // Each frame is the PDU length, low byte first, then channel 4 0, then the PDU. For
        // example, 02 F7 00 goes out as 03 00 04 00 02 F7 00.
        Bytes frame =
            Bytes{static_cast<std::uint8_t>(pdu.size()), static_cast<std::uint8_t>(pdu.size() >> 8), 4, 0} +
            pdu;
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::send(mFd, frame.data(), frame.size(), MSG_NOSIGNAL));
    }

    /// The next whole frame (header included), or empty on time-out or end of link.
    Bytes receiveFrame(int timeoutMs = 5000)
    {
        // A short header, from a time-out or a closed link, yields an empty frame. The payload
        // length comes from header bytes 0 and 1, low byte first.
        Bytes header = read(4, timeoutMs);
        if (header.size() < 4)
            return {};
        Bytes payload = read(static_cast<std::size_t>(header[0] | (header[1] << 8)), timeoutMs);
        return header + payload;
    }

    /// The next PDU (payload of the next frame).
    Bytes receive(int timeoutMs = 5000)
    {
        Bytes f = receiveFrame(timeoutMs);
        return f.size() < 4 ? Bytes{} : Bytes(f.begin() + 4, f.end());
    }

    // Whatever frame arrives next is taken as the answer, so any pending notification must be read
    // first.
    Bytes ask(const Bytes& pdu)
    {
        send(pdu);
        return receive();
    }

    /// True when the peripheral closed the link.
    bool closedByPeer(int timeoutMs = 5000)
    {
        // A readable socket whose peek returns 0 bytes has been closed by the peer. Peeking leaves
        // any real data in place, and both pending data and a time-out return false.
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        std::uint8_t byte;
        return ::recv(mFd, &byte, 1, MSG_PEEK) == 0;
    }

private:
    // Stream reads can return fewer bytes than asked, so this loops. Each poll waits up to
    // timeoutMs anew, and a time-out or end of link returns what has arrived so far.
    Bytes read(std::size_t size, int timeoutMs)
    {
        Bytes out;
        while (out.size() < size)
        {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return out;
            std::uint8_t buffer[512];
            // Never reads past size, so bytes of the following frame stay in the socket.
            const ssize_t n = ::recv(mFd, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0)
                return out;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    int mFd = -1;
    bool mConnected = false;
};

// lstat looks at the entry itself, so a socket file counts as present even when no peripheral
// listens on it.
bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

class TokenPeripheralTest : public ::testing::Test
{
protected:
    // Members are constructed in order and destroyed in reverse, so the bus directory outlives the
    // peripheral that uses it.
    BleTest::TempDirectory bus;
    std::shared_ptr<BleTest::RecordingBehaviour> behaviour = std::make_shared<BleTest::RecordingBehaviour>();
    TokenPeripheral token{bus.path(), kAddress, "tvVantix"};
    std::string socketPath() const { return bus.path() + "/" + kAddress + "/att.sock"; }

    // The behaviour is set before start, so callbacks from the first connection reach the
    // recorder.
    void SetUp() override
    {
        token.setBehaviour(behaviour);
        token.start();
    }

    /// A connected central with notifications on.
    std::unique_ptr<RawCentral> subscribed()
    {
        auto central = std::make_unique<RawCentral>(socketPath());
        EXPECT_TRUE(central->connected());
        EXPECT_EQ((Bytes{0x03, 0xF7, 0x00}), central->ask({0x02, 0xF7, 0x00}));
        EXPECT_EQ((Bytes{0x13}), central->ask({0x12, 0x09, 0x00, 0x01, 0x00}));
        return central;
    }
};
} // namespace

TEST_F(TokenPeripheralTest, DeviceFolderOnTheBus)
{
    const std::string folder = bus.path() + "/" + kAddress;
    struct stat info
    {
    };
    // The device folder is owner-only.
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    std::ifstream nameFile(folder + "/name");
    std::stringstream name;
    name << nameFile.rdbuf();
    EXPECT_EQ("tvVantix", name.str());
    ASSERT_EQ(0, ::stat(socketPath().c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // Leaving range removes only the socket; the folder and its name file stay.
    token.leaveRange();
    EXPECT_FALSE(exists(socketPath()));
    EXPECT_TRUE(exists(folder + "/name"));
    EXPECT_FALSE(RawCentral(socketPath()).connected());
    token.enterRange();
    EXPECT_TRUE(RawCentral(socketPath()).connected());

    token.setName("other");
    std::ifstream renamed(folder + "/name");
    std::stringstream text;
    text << renamed.rdbuf();
    EXPECT_EQ("other", text.str());
    RawCentral central(socketPath());
    // Read Request 0A on handle 0003 returns the current name, so the change is visible over ATT
    // too.
    EXPECT_EQ((Bytes{0x0B, 'o', 't', 'h', 'e', 'r'}), central.ask({0x0A, 0x03, 0x00}));

    // Removing from the bus deletes the whole device folder.
    token.removeFromBus();
    EXPECT_FALSE(exists(folder));
}

TEST_F(TokenPeripheralTest, ProbeThatSaysNothingIsNoConnection)
{
    // Enumeration tells whether a device is in range by connecting and closing.
    {
        RawCentral probe(socketPath());
        ASSERT_TRUE(probe.connected());
    }
    // The probe closed without sending a PDU, and the connection count has to return to zero.
    ASSERT_TRUE(waitFor([&] { return token.connectionCount() == 0; }));
    RawCentral central(socketPath());
    EXPECT_EQ((Bytes{0x03, 0xF7, 0x00}), central.ask({0x02, 0xF7, 0x00}));
    // The behaviour hears of a connection only once a PDU has been exchanged on it, so this
    // central is counted and the probe is not.
    ASSERT_TRUE(waitFor([&] { return behaviour->connects() == 1; }));
    EXPECT_EQ(0, behaviour->disconnects()) << "the probe was never reported";
}

TEST_F(TokenPeripheralTest, ServesTheTokenTable)
{
    RawCentral central(socketPath());
    ASSERT_TRUE(central.connected());
    // Frame header included: length 3, channel 4.
    central.send({0x02, 0xF7, 0x00});
    // Raw frame: length 3, little-endian, then channel 4, then the Exchange MTU Response carrying
    // 247 (F7 00).
    EXPECT_EQ((Bytes{0x03, 0x00, 0x04, 0x00, 0x03, 0xF7, 0x00}), central.receiveFrame());

    // Opcodes: 10 Read By Group Type, 08 Read By Type, 04 Find Information, 0A Read, 12 Write, 16
    // Prepare Write. An Error Response 01 echoes the request opcode and handle, then an error
    // code: 0A not found, 02 read not permitted, 01 invalid handle, 03 write not permitted, 0D
    // invalid length, 10 unsupported group type, 06 request not supported. The table has handles
    // 0001–0003 for the 16-bit service 1800 and 0004–000A for the token service. Write value is at
    // 0006, notify value at 0008, and its descriptors 2902 and 2901 at 0009 and 000A.
    const struct
    {
        const char* what;
        Bytes request;
        Bytes response;
    } cases[] = {
        {"services, 16-bit first",
         {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28},
         {0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18}},
        {"then the token service",
         {0x10, 0x04, 0x00, 0xFF, 0xFF, 0x00, 0x28},
         Bytes{0x11, 0x14, 0x04, 0x00, 0x0A, 0x00} + kServiceLe},
        {"no more services", {0x10, 0x0B, 0x00, 0xFF, 0xFF, 0x00, 0x28}, {0x01, 0x10, 0x0B, 0x00, 0x0A}},
        {"characteristics",
         {0x08, 0x04, 0x00, 0x0A, 0x00, 0x03, 0x28},
         Bytes{0x09, 0x15, 0x05, 0x00, 0x08, 0x06, 0x00} + kWriteLe + Bytes{0x07, 0x00, 0x10, 0x08, 0x00} +
             kNotifyLe},
        {"no more characteristics",
         {0x08, 0x08, 0x00, 0x0A, 0x00, 0x03, 0x28},
         {0x01, 0x08, 0x08, 0x00, 0x0A}},
        {"notify descriptors, configuration first",
         {0x04, 0x09, 0x00, 0x0A, 0x00},
         {0x05, 0x01, 0x09, 0x00, 0x02, 0x29, 0x0A, 0x00, 0x01, 0x29}},
        {"device name", {0x0A, 0x03, 0x00}, Bytes{0x0B} + Bytes{'t', 'v', 'V', 'a', 'n', 't', 'i', 'x'}},
        {"configuration starts off", {0x0A, 0x09, 0x00}, {0x0B, 0x00, 0x00}},
        {"write value is not readable", {0x0A, 0x06, 0x00}, {0x01, 0x0A, 0x06, 0x00, 0x02}},
        {"unknown handle", {0x0A, 0x42, 0x00}, {0x01, 0x0A, 0x42, 0x00, 0x01}},
        {"notify value is not writable", {0x12, 0x08, 0x00, 0x01}, {0x01, 0x12, 0x08, 0x00, 0x03}},
        {"configuration needs two bytes", {0x12, 0x09, 0x00, 0x01}, {0x01, 0x12, 0x09, 0x00, 0x0D}},
        {"range starting at 0", {0x08, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x28}, {0x01, 0x08, 0x00, 0x00, 0x01}},
        {"groups of characteristics",
         {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         {0x01, 0x10, 0x01, 0x00, 0x10}},
        {"unsupported request", {0x16, 0x06, 0x00, 0x00, 0x00, 0x01}, {0x01, 0x16, 0x00, 0x00, 0x06}},
    };
    // The requests share one connection and run in order, so the connection's state carries from
    // case to case.
    for (const auto& c : cases)
        EXPECT_EQ(c.response, central.ask(c.request)) << c.what;
}

TEST_F(TokenPeripheralTest, AcknowledgesWritesAndNotifiesSubscribersOnly)
{
    // This connection never writes the descriptor, so it stays unsubscribed.
    RawCentral quiet(socketPath());
    auto central = subscribed();
    EXPECT_EQ((Bytes{0x0B, 0x01, 0x00}), central->ask({0x0A, 0x09, 0x00}));
    EXPECT_EQ((Bytes{0x0B, 0x00, 0x00}), quiet.ask({0x0A, 0x09, 0x00})) << "kept per connection";
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));

    const Bytes value(140, 0x3C);
    // A 140-byte write to handle 0006 is acknowledged with 13 and handed whole to the behaviour.
    EXPECT_EQ((Bytes{0x13}), central->ask(Bytes{0x12, 0x06, 0x00} + value));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    EXPECT_EQ(value, behaviour->writes()[0]);

    ASSERT_TRUE(token.notify({0x01, 0x02}));
    // The notification frame carries 1B (Handle Value Notification), handle 0008 and the value,
    // with a PDU length of 5.
    EXPECT_EQ((Bytes{0x05, 0x00, 0x04, 0x00, 0x1B, 0x08, 0x00, 0x01, 0x02}), central->receiveFrame());
    // The quiet connection got nothing: its next frame answers its next request.
    EXPECT_EQ((Bytes{0x0B, 0x00, 0x00}), quiet.ask({0x0A, 0x09, 0x00}));
    // With an MTU of 247, a notification can carry at most 247 - 3 = 244 value bytes.
    EXPECT_FALSE(token.notify(Bytes(245, 0))) << "longer than MTU - 3";
    EXPECT_TRUE(token.notify(Bytes(244, 0)));
    // Opcode, two handle bytes and 244 value bytes make 247.
    EXPECT_EQ(244u + 3u, central->receive().size());

    // A new connection starts unsubscribed.
    central.reset();
    ASSERT_TRUE(waitFor([&] { return !token.isSubscribed(); }));
    EXPECT_FALSE(token.notify({0x03}));
    RawCentral again(socketPath());
    EXPECT_EQ((Bytes{0x0B, 0x00, 0x00}), again.ask({0x0A, 0x09, 0x00}));
}

TEST_F(TokenPeripheralTest, NotificationFaults)
{
    auto central = subscribed();
    // A silent token sends no notification, and notify returns false.
    token.setSilent(true);
    EXPECT_FALSE(token.notify({0x01}));
    token.setSilent(false);
    // Only the next notification is dropped; the one after it goes out.
    token.dropNotifications(1);
    EXPECT_FALSE(token.notify({0x02}));
    EXPECT_TRUE(token.notify({0x03}));
    EXPECT_EQ((Bytes{0x1B, 0x08, 0x00, 0x03}), central->receive()) << "only the third one went out";
}

TEST_F(TokenPeripheralTest, LeavesRangeInTheMiddleOfAWrite)
{
    auto central = subscribed();
    // The second write triggers the departure: the first is acknowledged and delivered, the second
    // gets no answer and never reaches the behaviour.
    token.leaveRangeOnWrite(2);
    EXPECT_EQ((Bytes{0x13}), central->ask({0x12, 0x06, 0x00, 0x01}));
    central->send({0x12, 0x06, 0x00, 0x02});
    EXPECT_TRUE(central->closedByPeer()) << "no answer, the link just ends";
    EXPECT_FALSE(token.inRange());
    // Leaving range also removes the socket file.
    EXPECT_FALSE(exists(socketPath()));
    ASSERT_TRUE(waitFor([&] { return behaviour->disconnects() == 1; }));
    EXPECT_EQ((std::vector<Bytes>{{0x01}}), behaviour->writes());

    // After re-entering range, a new link is served and acknowledged as usual.
    token.enterRange();
    RawCentral back(socketPath());
    EXPECT_EQ((Bytes{0x13}), back.ask({0x12, 0x06, 0x00, 0x03}));
}

TEST_F(TokenPeripheralTest, ClosesALinkRightAfterAnsweringItsMtuExchange)
{
    // One link is closed right after its MTU exchange is answered, and it counts as a disconnect.
    token.dropLinksAfterMtuExchange(1);
    // A probe exchanges no MTU and does not use the fault up.
    ASSERT_TRUE(RawCentral(socketPath()).connected());

    // The central offers 512 (00 02); the answer is the server's 247 (F7 00),
    // framed with length 3 and channel 4, and then the link ends.
    RawCentral dropped(socketPath());
    ASSERT_TRUE(dropped.connected());
    dropped.send({0x02, 0x00, 0x02});
    EXPECT_EQ((Bytes{0x03, 0x00, 0x04, 0x00, 0x03, 0xF7, 0x00}), dropped.receiveFrame());
    EXPECT_TRUE(dropped.closedByPeer()) << "the link stays up";
    // Only the link ends; the token stays in range.
    EXPECT_TRUE(token.inRange());
    ASSERT_TRUE(waitFor([&] { return behaviour->disconnects() == 1; }));

    // The next link is served as usual.
    RawCentral next(socketPath());
    next.send({0x02, 0x00, 0x02});
    EXPECT_EQ((Bytes{0x03, 0x00, 0x04, 0x00, 0x03, 0xF7, 0x00}), next.receiveFrame());
    EXPECT_EQ((Bytes{0x0B, 't', 'v', 'V', 'a', 'n', 't', 'i', 'x'}), next.ask({0x0A, 0x03, 0x00}));
    // Only the dropped link counts as a disconnect.
    EXPECT_EQ(1, behaviour->disconnects());
}

TEST_F(TokenPeripheralTest, WithheldAcknowledgementStillDeliversTheValue)
{
    auto central = subscribed();
    // Writes are still delivered to the behaviour, but no Write Response is sent.
    token.setAcknowledgeWrites(false);
    central->send({0x12, 0x06, 0x00, 0x07});
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    // The next frame is the answer to the next request, not a late Write Response.
    EXPECT_EQ((Bytes{0x0B, 0x01, 0x00}), central->ask({0x0A, 0x09, 0x00}));
}

TEST_F(TokenPeripheralTest, SecondPeripheralCannotTakeABusyAddress)
{
    TokenPeripheral twin(bus.path(), kAddress, "twin");
    // A second peripheral finds the address's socket in use and throws.
    EXPECT_THROW(twin.start(), std::system_error);
    EXPECT_TRUE(RawCentral(socketPath()).connected());

    // A socket left by a peripheral that is gone is taken over.
    token.leaveRange();
    // Binds a socket file and closes it without listening, so the file remains with nobody behind
    // it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(stale);
    // The leftover socket file does not block start, and a central can then connect.
    EXPECT_NO_THROW(twin.start());
    EXPECT_TRUE(RawCentral(socketPath()).connected());
}

namespace
{
/// Answers every write with a notification of the same bytes, in the way the
/// token's own behaviour will answer commands, and leaves range on request.
class EchoBehaviour : public TokenBehaviour
{
public:
    void onWrite(TokenPeripheral& token, const Bytes& value) override
    {
        // Leaves range on the 0xFF value before taking the lock, and records nothing for it.
        if (value == Bytes{0xFF})
        {
            token.leaveRange();
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
        // The result of each notify is kept, so the test can check that every echo went out.
        echoed.push_back(token.notify(value));
    }
    void onSubscriptionChanged(TokenPeripheral&, bool subscribed) override
    {
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
        subscriptions.push_back(subscribed);
    }
    // Guards the three vectors below, which are written on the token's thread and read by the
    // test.
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::vector<bool> echoed;
    std::vector<bool> subscriptions;
};
} // namespace

TEST_F(TokenPeripheralTest, BehaviourAnswersFromTheTokenThread)
{
    auto echo = std::make_shared<EchoBehaviour>();
    token.setBehaviour(echo);
    auto central = subscribed();
    for (std::uint8_t i = 1; i <= 3; ++i)
    {
        // Each write gets its Write Response first, then the echoed notification.
        EXPECT_EQ((Bytes{0x13}), central->ask({0x12, 0x06, 0x00, i, i}));
        EXPECT_EQ((Bytes{0x1B, 0x08, 0x00, i, i}), central->receive());
    }
    // Leaving range from inside the behaviour ends the link without a deadlock.
    EXPECT_EQ((Bytes{0x13}), central->ask({0x12, 0x06, 0x00, 0xFF}));
    EXPECT_TRUE(central->closedByPeer());
    EXPECT_FALSE(token.inRange());

    std::lock_guard<std::mutex> guard(echo->lock);
    EXPECT_EQ((std::vector<bool>{true, true, true}), echo->echoed);
    EXPECT_EQ((std::vector<bool>{true}), echo->subscriptions);
    // Three echoed writes plus one subscription; the 0xFF write returns before recording.
    ASSERT_EQ(4u, echo->threads.size());
    for (const auto& id : echo->threads)
        EXPECT_EQ(echo->threads[0], id) << "every call on the one token thread";
    // The callbacks do not run on the test's own thread.
    EXPECT_NE(std::this_thread::get_id(), echo->threads[0]);
}
