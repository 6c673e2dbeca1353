// The encrypting socket over the simulated bus: messages encrypted on the wire,
// replies decrypted, and what a cipher that fails or throws leaves behind.
#include "LogCapture.h"
#include "ThreadProbe.h"
#include "TokenTestSupport.h"

#include "TokenCrypto.h"
#include "TokenWire.h"
#include "wq/device/private/WQCryptoHelper.h"
#include "wq/socket/IWQEncryption.h"
#include "wq/socket/bluetooth/WQLESocketEncryption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

using namespace trevalk::Smartcard::Vantix;
using namespace std::chrono_literals;
using TokenTest::Bytes;
using trevalk::Simulator::cutIntoChunks;
using trevalk::Simulator::decryptMessage;
using trevalk::Simulator::encryptMessage;
using trevalk::test::bytesFromHex;
using trevalk::test::LogCapture;

namespace
{
// The same key string goes to the socket's cipher and to the simulator's encryptMessage and
// decryptMessage, so both ends agree on the ciphertext.
const std::string kKey = "00112233445566778899AABBCCDDEEFF";

std::unique_ptr<Encrypt::IWQEncryption> aes(const std::string& key = kKey)
{
    return Encrypt::WQCryptoHelper::instance().createEncryption(key, "aes-256-ecb");
}

/// Fails to encrypt as the cipher does on an error of the crypto library.
class FailingCipher : public Encrypt::IWQEncryption
{
public:
    Bytes encrypt(const Bytes&) override { return {}; }
    Bytes decrypt(const Bytes& c) override { return c; }
};

// Encrypt passes bytes through, so sends succeed. The first reply then throws inside decrypt on
// the thread that handles notifications.
class ThrowingCipher : public Encrypt::IWQEncryption
{
public:
    Bytes encrypt(const Bytes& p) override { return p; }
    Bytes decrypt(const Bytes&) override { throw std::runtime_error("decrypt broke"); }
};

// The link is set not to answer, so every reply a test sees is one it sends itself with
// token.notify. The socket is declared after the bus, so it is destroyed first.
class WQLESocketEncryptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bus.start();
        bus.link->setAnswering(false);
        ASSERT_TRUE(socket->open());
    }

    TokenTest::TokenOnBus bus;
    std::unique_ptr<Bluetooth::WQLESocketEncryption> socket =
        std::make_unique<Bluetooth::WQLESocketEncryption>(bus.peripheral);
};
} // namespace

// Without a cipher the four-byte frame goes out as one codec chunk whose header 00 04 00 announces
// four bytes.
TEST_F(WQLESocketEncryptionTest, WithoutACipherMessagesGoInTheClear)
{
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    ASSERT_TRUE(bus.waitForWrites(1));
    EXPECT_EQ(std::vector<Bytes>{bytesFromHex("00 04 00 30 00 00 DE")}, bus.writes());
}

// AES pads the four bytes to one 16-byte block. The chunk is then the 3-byte header 00 10 00
// (length 16) plus 16 bytes, 19 in all, and only the first four decrypted bytes are the frame.
TEST_F(WQLESocketEncryptionTest, AFourByteFrameGoesAsOneNineteenByteChunk)
{
    socket->setEncryption(aes());
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    ASSERT_TRUE(bus.waitForWrites(1));
    const std::vector<Bytes> writes = bus.writes();
    ASSERT_EQ(1u, writes.size());
    ASSERT_EQ(19u, writes[0].size());
    EXPECT_EQ(bytesFromHex("00 10 00"), Bytes(writes[0].begin(), writes[0].begin() + 3));
    const auto plain = decryptMessage(kKey, Bytes(writes[0].begin() + 3, writes[0].end()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(bytesFromHex("30 00 00 DE"), Bytes(plain->begin(), plain->begin() + 4));
}

// The five-byte reply arrives as one 16-byte decrypted block, and the socket hands it over with
// its padding bytes still in place.
TEST_F(WQLESocketEncryptionTest, RepliesAreDecrypted)
{
    socket->setEncryption(aes());
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    const Bytes reply = bytesFromHex("30 01 00 00 E3");
    for (const Bytes& chunk : cutIntoChunks(*encryptMessage(kKey, reply)))
        ASSERT_TRUE(bus.token.notify(chunk));
    Bytes received;
    ASSERT_TRUE(socket->receive(received, 5000));
    ASSERT_EQ(16u, received.size()) << "the fill bytes stay";
    EXPECT_EQ(reply, Bytes(received.begin(), received.begin() + 5));
}

// Fifteen plain bytes are not a whole AES block, so decryption fails. The socket logs "Failed
// decrypt data" and ends the receive with false well before its 5000 ms timeout.
TEST_F(WQLESocketEncryptionTest, AReplyThatDoesNotDecryptEndsTheWaitWithoutAMessage)
{
    socket->setEncryption(aes());
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(TokenTest::counting(15)).front()));
    const auto start = std::chrono::steady_clock::now();
    Bytes received;
    EXPECT_FALSE(socket->receive(received, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the wait ends with the empty message";
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed decrypt data ( "));
}

TEST_F(WQLESocketEncryptionTest, AMessageTheCipherCannotEncryptIsNotSent)
{
    LogCapture capture;
    socket->setEncryption(std::make_unique<FailingCipher>());
    EXPECT_FALSE(socket->send(bytesFromHex("30 00 00 DE")));
    EXPECT_TRUE(capture.contains("Error encrypt message"));

    // Setting a null cipher turns encryption off again. Only the later clear message shows up on
    // the bus.
    socket->setEncryption(nullptr);
    ASSERT_TRUE(socket->send(bytesFromHex("20 00 00 94")));
    ASSERT_TRUE(bus.waitForWrites(1));
    EXPECT_EQ(std::vector<Bytes>{bytesFromHex("00 04 00 20 00 00 94")}, bus.writes())
        << "only the clear message went out";
}

// The receive waits with no timeout on a second thread. The exception from decrypt is logged with
// its message and makes that receive return false within five seconds. After the cipher is
// removed, a send and receive still work.
TEST_F(WQLESocketEncryptionTest, AnExceptionOnTheNotificationThreadIsLoggedAndEndsTheWait)
{
    LogCapture capture;
    socket->setEncryption(std::make_unique<ThrowingCipher>());
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    auto waiting = std::async(std::launch::async,
                              [&]
                              {
                                  Bytes received;
                                  return socket->receive(received, INFINITE);
                              });
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(bytesFromHex("30 01 00 00 E3")).front()));
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(capture.contains("Error handle notification (std::exception: 'decrypt broke')"));

    socket->setEncryption(nullptr);
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(bytesFromHex("30 01 00 00 E3")).front()));
    Bytes received;
    ASSERT_TRUE(socket->receive(received, 5000)) << "the socket still works";
    EXPECT_EQ(bytesFromHex("30 01 00 00 E3"), received);
}

namespace
{
/// Holds the notification thread inside decrypt until released.
struct Gate
{
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedBeforeDecryptReturned{false};
};

class BlockingCipher : public Encrypt::IWQEncryption
{
public:
    explicit BlockingCipher(Gate& gate) : mGate(gate) {}
    Bytes encrypt(const Bytes& p) override { return p; }
    // Tells the test it is inside, then blocks until the test opens the gate. The check after the
    // wait shows whether the socket's destructor had already finished while decrypt was still
    // running.
    Bytes decrypt(const Bytes& c) override
    {
        std::unique_lock<std::mutex> guard(mGate.lock);
        mGate.inside = true;
        mGate.changed.notify_all();
        mGate.changed.wait(guard, [&] { return mGate.open; });
        mGate.destroyedBeforeDecryptReturned = mGate.destroyed.load();
        return c;
    }

private:
    Gate& mGate;
};
} // namespace

// While decrypt is held, another thread destroys the socket. That thread must block, with
// destroyed still false, until the gate opens. destroyedBeforeDecryptReturned being false confirms
// that reset returned only after decrypt had resumed.
TEST_F(WQLESocketEncryptionTest, DestroyingTheSocketWaitsForANotificationBeingHandled)
{
    Gate gate;
    socket->setEncryption(std::make_unique<BlockingCipher>(gate));
    ASSERT_TRUE(socket->send(bytesFromHex("30 00 00 DE")));
    ASSERT_TRUE(bus.token.notify(cutIntoChunks(bytesFromHex("30 01 00 00 E3")).front()));
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(guard, 5s, [&] { return gate.inside; }));
    }
    std::atomic<DWORD> destroyerId{0};
    std::thread destroying(
        [&]
        {
            destroyerId = GetCurrentThreadId();
            socket.reset();
            gate.destroyed = true;
        });
    // The destructor must wait in the device's close while the notification
    // is being handled.
    ASSERT_TRUE(trevalk::test::waitFor([&] { return destroyerId.load() != 0; }));
    // Waits until the destroying thread is blocked, which here means it is inside the socket's
    // destructor.
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(destroyerId));
    EXPECT_FALSE(gate.destroyed.load());
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    destroying.join();
    EXPECT_TRUE(gate.destroyed.load());
    EXPECT_FALSE(gate.destroyedBeforeDecryptReturned.load());
}
