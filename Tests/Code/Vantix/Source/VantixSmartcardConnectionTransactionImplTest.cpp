/*
 * Tests the transactions of a connection: a transaction locks the connection so that another
 * thread's getTransaction waits until it is released, the holding thread can take it again without
 * waiting, and close or destruction releases one hold only once. The fixture installs a fake
 * token, connects once through a reader and clears the record. transactionOnAnotherThread starts a
 * thread that asks for a transaction and fulfils a promise once it gets one, and otherWaits checks
 * that this thread is blocked and not yet admitted. The transaction forwards transceive and
 * isClosed to its connection and keeps that connection alive after the caller lets go of it.
 */
#include "VantixSmartcardConnectionTransactionImpl.h"
#include "VantixSmartcardReaderImpl.h"

#include "Smartcard/CommandApdu.h"
#include <trevalk/Exception.h>

#include "FakeWQToken.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixSmartcardReaderImpl;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::test::bytesFromHex;
using trevalk::test::Commands;
using trevalk::test::FakeWQToken;
using trevalk::test::hexFromBytes;

namespace
{

using Connection = Poco::SharedPtr<SmartcardReader::SmartcardConnection>;
using Transaction = Poco::SharedPtr<SmartcardReader::SmartcardConnection::Transaction>;

// An upper bound, not a delay: wait_for returns as soon as the other thread is admitted.
constexpr std::chrono::seconds kAdmitted(5);

CommandApdu select()
{
    const trevalk::test::Bytes data = bytesFromHex("00 A4 04 00");
    return CommandApdu(data.data(), data.size());
}

class VantixSmartcardConnectionTransactionImplTest : public trevalk::test::ReaderTest
{
protected:
    // Members start in declaration order, so the token is installed before the reader connects.
    VantixSmartcardConnectionTransactionImplTest()
        : token(installToken()), connection(reader.connectToSmartcard())
    {
        // Drops the connection's power-on, so each test starts from an empty record.
        token.take();
    }

    /// Another thread's transaction on the connection: the future is ready
    /// once it is admitted. The thread closes it at once and ends.
    std::future<void> transactionOnAnotherThread()
    {
        std::promise<void> admitted;
        std::future<void> result = admitted.get_future();
        // The thread holds its own reference, so the connection outlives a test that resets the
        // fixture's.
        Connection shared = connection;
        mOther = std::thread(
            [this, shared, promise = std::move(admitted)]() mutable
            {
                // The id is stored before the blocking call, so otherWaits can find the thread
                // while it waits.
                mOtherId = GetCurrentThreadId();
                Transaction transaction = shared->getTransaction();
                // Reached only after getTransaction returns, so a ready future means the thread
                // was admitted.
                promise.set_value();
                transaction->close();
            });
        return result;
    }

    /// Whether the other thread waits in getTransaction: blocked there and
    /// not admitted.
    bool otherWaits(std::future<void>& other)
    {
        // In order: the thread has started, it is blocked, and its future is not ready, so it is
        // not yet admitted.
        return trevalk::test::waitFor([&] { return mOtherId.load() != 0; }) &&
               trevalk::test::waitUntilBlocked(mOtherId) &&
               other.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    }

    // Joining keeps the thread from outliving the fixture's token and connection; each test
    // releases the lock first, so the join returns.
    ~VantixSmartcardConnectionTransactionImplTest() override
    {
        if (mOther.joinable())
            mOther.join();
    }

    FakeWQToken::Record& token;
    VantixSmartcardReaderImpl reader;
    Connection connection;

private:
    std::thread mOther;
    // 0 until the other thread stores its Windows thread id.
    std::atomic<DWORD> mOtherId{0};
};

TEST_F(VantixSmartcardConnectionTransactionImplTest, AnotherThreadIsAdmittedOnlyAfterTheTransactionIsClosed)
{
    Transaction first = connection->getTransaction();
    std::future<void> other = transactionOnAnotherThread();
    EXPECT_TRUE(otherWaits(other));

    first->close();

    EXPECT_EQ(std::future_status::ready, other.wait_for(kAdmitted));
}

TEST_F(VantixSmartcardConnectionTransactionImplTest, DestroyingAnOpenTransactionReleasesTheLock)
{
    Transaction first = connection->getTransaction();
    std::future<void> other = transactionOnAnotherThread();
    EXPECT_TRUE(otherWaits(other));

    first = nullptr;

    EXPECT_EQ(std::future_status::ready, other.wait_for(kAdmitted));
}

TEST_F(VantixSmartcardConnectionTransactionImplTest, TheLockIsReleasedOnceHoweverOftenATransactionIsClosed)
{
    // The holding thread takes the lock again without waiting.
    Transaction outer = connection->getTransaction();
    // Same thread: this returns without waiting although outer holds the lock.
    Transaction inner = connection->getTransaction();
    std::future<void> other = transactionOnAnotherThread();

    // Two closes and a destruction: three chances to release, of which only the first releases
    // inner's hold.
    inner->close();
    inner->close();
    inner = nullptr;
    // outer still holds the lock: a second release by inner would have let the other thread in.
    EXPECT_TRUE(otherWaits(other));

    outer->close();
    EXPECT_EQ(std::future_status::ready, other.wait_for(kAdmitted));
}

TEST_F(VantixSmartcardConnectionTransactionImplTest, ItAnswersForTheConnectionAndForwardsToIt)
{
    Transaction transaction = connection->getTransaction();
    EXPECT_FALSE(transaction->isClosed());

    transaction->close();
    // isClosed answers for the connection, so closing only the transaction leaves it false and
    // transceive still goes through.
    EXPECT_FALSE(transaction->isClosed()) << "a closed transaction on an open connection";
    token.response = bytesFromHex("6A 82");
    EXPECT_EQ("6A 82", hexFromBytes(transaction->transceive(select()).serialize()));
    EXPECT_EQ(Commands({"transmit 00 A4 04 00"}), token.take());

    connection->close();
    // Closing the connection shows through the transaction, which then refuses transceive without
    // sending.
    EXPECT_TRUE(transaction->isClosed());
    EXPECT_THROW(transaction->transceive(select()), trevalk::InvalidStateException);
    EXPECT_EQ(Commands({"power off"}), token.take());
}

TEST_F(VantixSmartcardConnectionTransactionImplTest, ItKeepsTheConnectionAliveAfterTheCallerLetsGo)
{
    Transaction transaction = connection->getTransaction();

    // The caller's reference goes, but the transaction's keeps the connection alive: no power-off
    // is sent.
    connection = nullptr;
    EXPECT_TRUE(token.take().empty()) << "the connection was destroyed under its transaction";
    EXPECT_EQ("90 00", hexFromBytes(transaction->transceive(select()).serialize()));

    // Releasing the transaction destroys the connection last, which sends its power-off.
    transaction = nullptr;
    EXPECT_EQ(Commands({"transmit 00 A4 04 00", "power off"}), token.take());
}

} // namespace
