// The BLE socket over the simulated bus: opening the token's service, chunks on
// the wire, reassembly, waits, disconnects and the state a lost chunk leaves.
#include "LogCapture.h"
#include "ThreadProbe.h"
#include "TokenTestSupport.h"

#include "TokenGatt.h"
#include "TokenWire.h"
#include "sim/AttServer.h"
#include "sim/GattDatabase.h"
#include "wq/socket/bluetooth/WQBluetoothWrapper.h"
#include "wq/socket/bluetooth/WQLESocketToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace trevalk::Smartcard::Vantix;
using namespace std::chrono_literals;
using TokenTest::Bytes;
using TokenTest::counting;
using trevalk::Simulator::cutIntoChunks;
using trevalk::Simulator::TokenGatt::kNotifyCharacteristicUuid;
using trevalk::Simulator::TokenGatt::kServiceUuid;
using trevalk::Simulator::TokenGatt::kWriteCharacteristicUuid;
using trevalk::test::bytesFromHex;
using trevalk::test::LogCapture;

namespace
{
// Each test gets its own bus and a socket already open on it. The helpers below let a test stop
// the token answering and inject its own notifications instead.
class WQLESocketTokenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bus must run before open, which lists the token's services and subscribes over it.
        bus.start();
        // An assert here ends the test before its body runs, so every test body can assume an open
        // socket.
        ASSERT_TRUE(socket.open());
    }

    /// Sends nothing the token answers: the socket's state is reset as for a command.
    void sendQuietly(const Bytes& message = bytesFromHex("30 00 00 DE"))
    {
        // With answering off the token stays silent, so every reply a test sees is one it sent
        // itself through bus.token.notify.
        bus.link->setAnswering(false);
        // The tests below rely on send clearing any received or half-received reply, so this call
        // also resets the socket between cases.
        ASSERT_TRUE(socket.send(message));
    }

    /// Waits until the socket has handled count notifications in all (its
    /// trace shows each one's end); needs a LogCapture at trace level.
    static bool waitForNotifications(const LogCapture& capture, std::size_t count)
    {
        // Counting exits rather than entries means the chunk's decode, and any error it logs, is
        // finished before this returns true.
        return BleTest::waitFor(
            [&]
            {
                return capture.count(
                           "<-- trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::onValueChanged") >=
                       count;
            });
    }

    /// A receive without a time limit, as transmit waits, on a thread of its own.
    std::future<bool> receiveWithoutLimit()
    {
        // std::launch::async starts the wait at once on its own thread. The returned future's
        // destructor waits for it, so a receive that never ends would hold the test at scope exit.
        return std::async(std::launch::async,
                          [this]
                          {
                              Bytes received;
                              return socket.receive(received, INFINITE);
                          });
    }

    TokenTest::TokenOnBus bus;
    // Declared after bus so that bus, and its peripheral, exist before the socket that takes it.
    Bluetooth::WQLESocketToken socket{bus.peripheral};
};
} // namespace

TEST_F(WQLESocketTokenTest, OpenListsServicesAndCharacteristicsAndSubscribes)
{
    // A second socket on the same peripheral lets its open output be captured, since the fixture's
    // socket opened before capture began.
    Bluetooth::WQLESocketToken second(bus.peripheral);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(second.open());
    const std::string listing = testing::internal::GetCapturedStdout();
    // Services come first, then the found message, then the token service's characteristics, with
    // write before notify.
    EXPECT_EQ(std::string("Service(s):\n 1800\n ") + kServiceUuid +
                  "\nTVWQToken service found\nCharacteristic(s):\n " + kWriteCharacteristicUuid + "\n " +
                  kNotifyCharacteristicUuid + "\n",
              listing);
    EXPECT_TRUE(second.isOpen());
    // Subscription is seen from the token's side, which may lag behind open's return, so it is
    // polled.
    EXPECT_TRUE(BleTest::waitFor([&] { return bus.token.isSubscribed(); }));
    EXPECT_TRUE(second.close());
    EXPECT_FALSE(second.isOpen());
}

TEST_F(WQLESocketTokenTest, WritesAFourByteFrameAsOneSevenByteChunk)
{
    ASSERT_TRUE(socket.send(bytesFromHex("30 00 00 DE")));
    ASSERT_TRUE(bus.waitForWrites(1));
    // Chunk 0 holds index 0x00, then length 4 as two little-endian bytes 04 00, then the four
    // payload bytes: 1 + 2 + 4 = 7.
    EXPECT_EQ(std::vector<Bytes>{bytesFromHex("00 04 00 30 00 00 DE")}, bus.writes());
}

TEST_F(WQLESocketTokenTest, ThreeHundredBytesGoOutAndComeBackInThreeChunks)
{
    const Bytes message = counting(300);
    sendQuietly(message);
    ASSERT_TRUE(bus.waitForWrites(3));
    const std::vector<Bytes> writes = bus.writes();
    ASSERT_EQ(3u, writes.size());
    // Chunk 0: index 0, length 300 = 0x012C little-endian, 137 bytes; then 139
    // bytes after index 1 and the last 24 after index 2.
    Bytes first = bytesFromHex("00 2C 01");
    first.insert(first.end(), message.begin(), message.begin() + 137);
    Bytes second = {0x01};
    second.insert(second.end(), message.begin() + 137, message.begin() + 276);
    Bytes third = {0x02};
    third.insert(third.end(), message.begin() + 276, message.end());
    // Both full chunks are 140 bytes: 3 header bytes plus 137 in chunk 0, and 1 index byte plus
    // 139 in chunk 1.
    EXPECT_EQ(140u, writes[0].size());
    EXPECT_EQ(first, writes[0]);
    EXPECT_EQ(second, writes[1]);
    EXPECT_EQ(25u, writes[2].size());
    EXPECT_EQ(third, writes[2]);

    // The token's reply is cut by the same rule as the request, so three notifications carry it.
    for (const Bytes& chunk : cutIntoChunks(message))
        ASSERT_TRUE(bus.token.notify(chunk));
    Bytes received;
    ASSERT_TRUE(socket.receive(received, 5000));
    EXPECT_EQ(message, received);
    Bytes again;
    EXPECT_TRUE(socket.receive(again, 0)) << "receive leaves the message for a later call";
    EXPECT_EQ(message, again);
}

TEST_F(WQLESocketTokenTest, AFailedChunkEndsTheSendAndIsLoggedInHex)
{
    LogCapture capture;
    // The token drops out of range on its second write, so chunk 1 fails after chunk 0 has gone
    // through.
    bus.token.leaveRangeOnWrite(2);
    const Bytes message = counting(300);
    EXPECT_FALSE(socket.send(message));
    Bytes second = {0x01};
    second.insert(second.end(), message.begin() + 137, message.begin() + 276);
    EXPECT_EQ(1u, capture.count("Error write data to characteristic: " + Bluetooth::bytesToHex(second)));
    // The bare prefix matches any write error, so together with the count above it pins the only
    // logged failure to chunk 1.
    EXPECT_EQ(1u, capture.count("Error write data to characteristic: ")) << "the third chunk is not tried";
}

TEST_F(WQLESocketTokenTest, ReceiveTimesOutWithoutAReply)
{
    sendQuietly();
    const auto start = std::chrono::steady_clock::now();
    Bytes received;
    EXPECT_FALSE(socket.receive(received, 300));
    // 10 ms of slack allows for clock granularity between the socket's timer and this measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    // The failed receive hands back no bytes.
    EXPECT_TRUE(received.empty());
}

TEST_F(WQLESocketTokenTest, ADisconnectEndsAWaitWithoutLimitAtOnce)
{
    sendQuietly();
    std::atomic<DWORD> waiterId{0};
    auto waiting = std::async(std::launch::async,
                              [&]
                              {
                                  waiterId = GetCurrentThreadId();
                                  Bytes received;
                                  return socket.receive(received, INFINITE);
                              });
    // The thread stores its id before calling receive. waitUntilBlocked then checks that it is
    // parked, so the disconnect below meets a receive that is already waiting.
    ASSERT_TRUE(trevalk::test::waitFor([&] { return waiterId.load() != 0; }));
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(waiterId));
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(0s)) << "nothing arrived yet";
    // With INFINITE, only the lost connection can wake the waiter. The 5 s bound below stands for
    // "at once".
    bus.peripheral.setConnected(false);
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
    EXPECT_FALSE(waiting.get());
}

TEST_F(WQLESocketTokenTest, AChunkWithAnUnexpectedIndexIsLoggedAndDeliversNothing)
{
    LogCapture capture;
    sendQuietly();
    // Index 5 arrives where chunk 0 of a new reply is expected, and the decoder refuses it.
    ASSERT_TRUE(bus.token.notify(bytesFromHex("05 01 02 03")));
    Bytes received;
    EXPECT_FALSE(socket.receive(received, 200));
    // The line is logged on the notification's thread, possibly after receive's 200 ms have run
    // out, so it is polled. The hex dump ends in a space.
    EXPECT_TRUE(BleTest::waitFor([&] { return capture.contains("Error decode frame: 05 01 02 03 "); }));
}

TEST_F(WQLESocketTokenTest, SendingDropsAHalfReceivedReply)
{
    LogCapture capture;
    sendQuietly();
    // The first of two chunks of a 200-byte reply; the second never comes.
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(counting(200)).front()));
    // Waiting until the notification is handled makes sure the half reply is held before the
    // receive and the next send.
    ASSERT_TRUE(waitForNotifications(capture, 1));
    Bytes received;
    // Half a reply is not a message, so a zero-wait receive fails.
    EXPECT_FALSE(socket.receive(received, 0));

    sendQuietly();
    // A one-chunk reply: index 0, length 4, payload 30 01 00 00. It is accepted only because the
    // send above dropped the expectation of chunk 1.
    ASSERT_TRUE(bus.token.notify(bytesFromHex("00 04 00 30 01 00 00")));
    ASSERT_TRUE(socket.receive(received, 5000)) << "the next reply's chunk 0 is taken";
    EXPECT_EQ(bytesFromHex("30 01 00 00"), received);
}

TEST_F(WQLESocketTokenTest, ADisconnectDropsAHalfReceivedReply)
{
    LogCapture capture;
    sendQuietly();
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(counting(200)).front()));
    ASSERT_TRUE(waitForNotifications(capture, 1));
    // No send comes between this and the new reply, so the reset has to come from the lost
    // connection alone.
    bus.peripheral.setConnected(false);
    bus.peripheral.setConnected(true);
    ASSERT_TRUE(bus.token.notify(bytesFromHex("00 04 00 30 01 00 00")));
    Bytes received;
    // The notification is handled on another thread, so a zero-wait receive is retried until the
    // reply is complete.
    EXPECT_TRUE(BleTest::waitFor([&] { return socket.receive(received, 0); }));
    EXPECT_EQ(bytesFromHex("30 01 00 00"), received);
}

TEST_F(WQLESocketTokenTest, AReplyBeforeTheNextSendIsNotTakenForIt)
{
    sendQuietly();
    ASSERT_TRUE(bus.token.notify(bytesFromHex("00 04 00 30 01 00 00")));
    Bytes received;
    ASSERT_TRUE(socket.receive(received, 5000));
    // The send clears the reply already read, so it is not returned again as the answer to this
    // new command.
    sendQuietly();
    EXPECT_FALSE(socket.receive(received, 100));
}

namespace
{
// One way a reply can break, named for SCOPED_TRACE, with the chunks that reach the socket.
struct RefusedCase
{
    const char* name;
    /// What reaches the socket of a 200-byte reply (two chunks: 0 and 1).
    std::function<std::vector<Bytes>(const std::vector<Bytes>& chunks)> arriving;
};

// Chunk 1 comes with no chunk 0 before it; then index 2 skips 1 after chunk 0; then a chunk 0
// (index 0, length 0x00C8 = 200) carries its header and nothing else.
const RefusedCase kRefusedCases[] = {
    {"chunk 1 without its chunk 0",
     [](const std::vector<Bytes>& chunks) { return std::vector<Bytes>{chunks[1]}; }},
    {"chunk 0, then a chunk with index 2",
     [](const std::vector<Bytes>& chunks) {
         return std::vector<Bytes>{chunks[0], bytesFromHex("02 AA")};
     }},
    {"a chunk 0 of three bytes",
     [](const std::vector<Bytes>&) { return std::vector<Bytes>{bytesFromHex("00 C8 00")}; }},
};
} // namespace

TEST_F(WQLESocketTokenTest, ARefusedChunkEndsAWaitWithoutLimitAndTheNextReplyIsReadWhole)
{
    const Bytes reply = counting(200);
    const std::vector<Bytes> chunks = cutIntoChunks(reply);
    // 200 bytes make 137 in chunk 0 and 63 in chunk 1, by the layout of the three-chunk test.
    ASSERT_EQ(2u, chunks.size());
    for (const RefusedCase& refused : kRefusedCases)
    {
        SCOPED_TRACE(refused.name);
        // Made per case, so any error found was logged by this case.
        LogCapture capture;
        sendQuietly();
        auto waiting = receiveWithoutLimit();
        // The chunks are notified from the test thread while receive waits on its own thread.
        for (const Bytes& chunk : refused.arriving(chunks))
            ASSERT_TRUE(bus.token.notify(chunk));
        ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s)) << "the refusal ends the wait";
        EXPECT_FALSE(waiting.get());
        EXPECT_TRUE(capture.contains("Error decode frame: "));

        // A clean reply after the refusal checks that no partial state was left behind.
        sendQuietly();
        for (const Bytes& chunk : chunks)
            ASSERT_TRUE(bus.token.notify(chunk));
        Bytes received;
        ASSERT_TRUE(socket.receive(received, 5000)) << "the next reply is read whole";
        EXPECT_EQ(reply, received);
    }
}

TEST_F(WQLESocketTokenTest, TheRestOfAReplyMustComeWithinFiveSecondsOfItsFirstChunk)
{
    LogCapture capture;
    const Bytes reply = counting(200);
    const std::vector<Bytes> chunks = cutIntoChunks(reply);
    sendQuietly();
    auto waiting = receiveWithoutLimit();
    // Taken before the chunk is sent, so that the socket's five seconds
    // cannot begin before it.
    const auto firstChunk = std::chrono::steady_clock::now();
    ASSERT_TRUE(bus.token.notify(chunks[0]));
    // A 10 s bound on a 5 s limit leaves room for slack and still fails a wait that never ends.
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(10s)) << "the wait for the rest is bounded";
    const auto waited = std::chrono::steady_clock::now() - firstChunk;
    EXPECT_FALSE(waiting.get());
    // 100 ms of slack allows for timer granularity.
    EXPECT_GE(waited, 4900ms);
    EXPECT_TRUE(capture.contains("Error receive frame: reply not complete within 5 seconds"));

    // The rest that comes late is refused, and the next reply is read whole.
    ASSERT_TRUE(bus.token.notify(chunks[1]));
    // Chunk 1 reaches a socket that dropped the partial reply and expects a chunk 0, so it is
    // refused. The count is 2 because this capture also saw chunk 0's notification.
    ASSERT_TRUE(waitForNotifications(capture, 2));
    EXPECT_TRUE(capture.contains("Error decode frame: "));
    sendQuietly();
    for (const Bytes& chunk : chunks)
        ASSERT_TRUE(bus.token.notify(chunk));
    Bytes received;
    ASSERT_TRUE(socket.receive(received, 5000));
    EXPECT_EQ(reply, received);
}

TEST_F(WQLESocketTokenTest, AReplyWhoseRestTricklesIsCutOffFiveSecondsAfterItsFirstChunk)
{
    LogCapture capture;
    sendQuietly();
    auto waiting = receiveWithoutLimit();
    // Chunk 0 announces 1,000 bytes; then, every 100 ms, a chunk of its index
    // alone, which the decoder takes and which adds nothing.
    const auto firstChunk = std::chrono::steady_clock::now();
    // Index 0, then length 0x03E8 = 1000 little-endian, then one payload byte A1, leaving 999
    // bytes still due.
    ASSERT_TRUE(bus.token.notify(Bytes{0x00, 0xE8, 0x03, 0xA1}));
    // Each pass waits up to 100 ms for the receive. index < 100 caps the trickle at 99 chunks,
    // about ten seconds, if the socket never cuts it off.
    for (std::uint8_t index = 1; index < 100 && waiting.wait_for(100ms) != std::future_status::ready; ++index)
        ASSERT_TRUE(bus.token.notify(Bytes{index}));
    const auto waited = std::chrono::steady_clock::now() - firstChunk;
    EXPECT_FALSE(waiting.get());
    EXPECT_GE(waited, 4900ms);
    // The upper bound shows that accepted chunks do not restart the five seconds. A limit renewed
    // by each chunk would run until the loop gave out.
    EXPECT_LT(waited, 6500ms) << "the trickle was not cut off";
    EXPECT_TRUE(capture.contains("Error receive frame: reply not complete within 5 seconds"));
}

namespace
{
using Layout = std::function<void(trevalk::Simulator::GattDatabase&)>;

// Returns an empty database filled by layout, so each case states only what its token offers.
trevalk::Simulator::GattDatabase laidOut(const Layout& layout)
{
    trevalk::Simulator::GattDatabase db;
    layout(db);
    return db;
}

// A token layout that open must refuse, with the log text expected for it.
struct OpenCase
{
    const char* name;
    Layout layout;
    // Matched as a substring of the captured log.
    std::string error;
};
} // namespace

TEST(WQLESocketTokenOpenTest, ATokenWithoutWhatItNeedsIsRefused)
{
    using trevalk::Simulator::Uuid;
    namespace Property = trevalk::Simulator::Property;
    const std::string notNecessary = "Error! Not found necessary characteristic or set unknown propertys";
    // The cases run from no token service at all to a full service whose notify characteristic
    // lacks only its descriptor.
    const std::vector<OpenCase> cases = {
        {"no token service",
         [](auto& db)
         {
             db.addPrimaryService(Uuid::fromShort(0x1800));
             db.addCharacteristic(Uuid::fromShort(0x2A00), Property::kRead, Bytes{0x41});
         },
         "TVWQToken service not found!"},
        {"no notify characteristic",
         [](auto& db)
         {
             db.addPrimaryService(Uuid::parse(kServiceUuid));
             db.addCharacteristic(Uuid::parse(kWriteCharacteristicUuid), Property::kWrite);
         },
         notNecessary},
        {"write characteristic not writable",
         [](auto& db)
         {
             db.addPrimaryService(Uuid::parse(kServiceUuid));
             db.addCharacteristic(Uuid::parse(kWriteCharacteristicUuid), Property::kRead);
             db.addCharacteristic(Uuid::parse(kNotifyCharacteristicUuid), Property::kNotify);
             // The descriptor is present here, so only the write characteristic's missing write
             // property can make open fail.
             db.addClientConfiguration();
         },
         notNecessary},
        {"notify characteristic that cannot notify",
         [](auto& db)
         {
             db.addPrimaryService(Uuid::parse(kServiceUuid));
             db.addCharacteristic(Uuid::parse(kWriteCharacteristicUuid), Property::kWrite);
             db.addCharacteristic(Uuid::parse(kNotifyCharacteristicUuid), Property::kRead);
         },
         notNecessary},
        {"notify characteristic without descriptors",
         [](auto& db)
         {
             // Without addClientConfiguration there is no descriptor for open to read.
             db.addPrimaryService(Uuid::parse(kServiceUuid));
             db.addCharacteristic(Uuid::parse(kWriteCharacteristicUuid), Property::kWrite);
             db.addCharacteristic(Uuid::parse(kNotifyCharacteristicUuid), Property::kNotify);
         },
         std::string("Error read descriptor from characteristic UUID(") + kNotifyCharacteristicUuid + ")"},
    };
    for (const OpenCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own bus directory and environment, so no case's token is seen by
        // another.
        BleTest::TempDirectory bus;
        BleTest::BusEnvironment environment(bus.path());
        // The token server answers at the address the peripheral path is built from, and only
        // after enterRange.
        trevalk::Simulator::AttServer token(laidOut(c.layout), bus.path(), "A1B2C3D4E5F6", "odd token");
        token.enterRange();
        WQTokenPeripheralImpl peripheral(BleTest::tokenServicePath("A1B2C3D4E5F6"));
        Bluetooth::WQLESocketToken socket(peripheral);
        LogCapture capture;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(socket.open());
        // The captured listing is discarded, since only the logged error matters here.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(capture.contains(c.error));
    }
}

TEST(WQLESocketTokenOpenTest, AMissingDeviceIsRefused)
{
    // No AttServer runs, so nothing answers at this address.
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    const std::string path = BleTest::tokenServicePath("0A0B0C0D0E0F");
    WQTokenPeripheralImpl peripheral(path);
    Bluetooth::WQLESocketToken socket(peripheral);
    LogCapture capture;
    EXPECT_FALSE(socket.open());
    EXPECT_FALSE(socket.isOpen());
    // The two spaces in the expected text match the log as it is written.
    EXPECT_TRUE(capture.contains("Error create  device file ( " + path + " )"));
    // A socket that a failed open left closed refuses to send.
    EXPECT_FALSE(socket.send(bytesFromHex("30 00 00 DE")));
}
