/*
 * Drives VantixSessionKeyCallback against a scripted tray program on the driver's pipe and a test
 * key-store directory. Each test starts a ScriptedTray whose thread serves one client, then checks
 * the request block it recorded, the returned key, what the key store holds afterwards and the
 * captured log. Failure paths check the exception message and that the key stored beforehand
 * remains.
 */
#include "VantixSessionKeyCallback.h"

#include "NCryptPersistentAES256Key.h"
#include "NamedPipeClientServer.h"

#include "BlockNamedPipe.h"
#include "NamedPipe.h"

#include <trevalk/Exception.h>

#include "KeyStoreTestSupport.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using trevalk::BlockNamedPipe;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::test::LogCapture;
using trevalk::windows::pcsc::VantixSessionKeyCallback;

namespace
{
const char* const kPipeName = "\\\\.\\pipe\\tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52";
// PBKDF2-HMAC-SHA256 worked out with Python's hashlib (1024 iterations, 16 bytes).
const char* const kKeyOf123456ForVtx0001 = "356EA34E3A0E0F391BCCBBA88D1A76D8";
// Derived from the empty text, which is what a cancelled dialog sends.
const char* const kKeyOfEmptyForVtx0001 = "3BC157D4233407B3E0D1A760C4A3556A";

/// The tray program's side, scripted: serves one client on a server
/// instance of the driver's pipe, records its request block and answers
/// with the block that the script gives.
class ScriptedTray
{
public:
    // The thread starts last, after mPipe and mAnswer exist, because members are initialised in
    // declaration order and mThread is declared last.
    explicit ScriptedTray(BlockNamedPipe::Block answer)
        : mPipe(new BlockNamedPipe(kPipeName, trevalk::NamedPipe::SERVER_MODE)), mAnswer(answer),
          mThread([this] { serve(); })
    {
    }
    ~ScriptedTray()
    {
        // serve checks mStop between timed-out waits, so the join returns once a pending wait
        // times out, even when no client ever came.
        mStop = true;
        mThread.join();
    }

    /// The request block's type and data ("" until one came).
    int requestType() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mRequestType;
    }
    std::string requestData() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mRequestData;
    }

private:
    void serve()
    {
        try
        {
            // Each wait ends in a TimeoutException when nothing arrives in time; the loop then
            // checks mStop again.
            for (;;)
            {
                if (mStop)
                    return;
                try
                {
                    mPipe->waitForClient();
                    break;
                }
                catch (const trevalk::TimeoutException&)
                {
                }
            }
            for (;;)
            {
                if (mStop)
                    return;
                try
                {
                    const BlockNamedPipe::Block request = mPipe->receive();
                    // Taken after receive so the lock covers only the copy, not the blocking wait;
                    // the test thread reads these through requestType and requestData.
                    std::lock_guard<std::mutex> guard(mLock);
                    mRequestType = request.getType();
                    mRequestData = request.getData();
                    break;
                }
                catch (const trevalk::TimeoutException&)
                {
                }
            }
            // The scripted answer goes back whatever the request was; one client is served and
            // then the thread ends.
            mPipe->transmit(mAnswer);
            mPipe->disconnectClient();
        }
        catch (const std::exception& e)
        {
            // Any other failure fails the running test instead of escaping the thread, where it
            // would terminate the process.
            ADD_FAILURE() << "scripted tray: " << e.what();
        }
    }

    std::unique_ptr<BlockNamedPipe> mPipe;
    const BlockNamedPipe::Block mAnswer;
    std::atomic<bool> mStop{false};
    mutable std::mutex mLock;
    int mRequestType = -1;
    std::string mRequestData;
    std::thread mThread;
};

BlockNamedPipe::Block answerWithTypedText(const std::string& typed)
{
    // The data is the response type byte followed by the typed text, as the tray sends it for a
    // session-key query.
    return BlockNamedPipe::ResponseMessageBlock(std::string("\x82", 1) + typed);
}

class VantixSessionKeyCallbackTest : public ::testing::Test
{
protected:
    // Built in this order and destroyed in reverse, so the callback goes before the log capture
    // and the temporary key and pipe directories.
    PipeTest::TempPipeDirectory mPipes;
    KeyStoreTest::KeyStoreDirectory mKeys;
    LogCapture mCapture;
    const NCryptPersistentAES256Key mStored{L"TVVANTIXSESSIONKEY"};
    VantixSessionKeyCallback mCallback;
};
} // namespace

TEST_F(VantixSessionKeyCallbackTest, TypedKeyIsAskedForDerivedStoredAndReturned)
{
    // A different key stored first shows that syncSessionKey replaces it.
    mStored.store(std::string(32, 'O'));
    std::string key;
    {
        ScriptedTray tray(answerWithTypedText("123456"));
        key = mCallback.syncSessionKey("VTX-0001");
        // Read while the tray still exists; serve recorded the request before it sent the answer
        // the callback has returned with.
        EXPECT_EQ(2, tray.requestType()) << "a request block";
        EXPECT_EQ(std::string("\x01tvVantix"), tray.requestData()) << "a session-key query naming \"tvVantix\"";
    }
    EXPECT_EQ(kKeyOf123456ForVtx0001, key);
    EXPECT_EQ(kKeyOf123456ForVtx0001, mStored.load()) << "stored as its 32 ASCII bytes, replacing the old key";
    // loadSessionKey reads back what syncSessionKey stored, and writes the one key-store log line
    // counted below.
    EXPECT_EQ(kKeyOf123456ForVtx0001, mCallback.loadSessionKey());
    EXPECT_EQ(1u, mCapture.count("SessionKey :: from User Input"));
    EXPECT_EQ(1u, mCapture.count("SessionKey :: PBKDF2"));
    EXPECT_EQ(1u, mCapture.count("SessionKey :: from Key Store"));
    EXPECT_FALSE(mCapture.contains("123456"));
    EXPECT_FALSE(mCapture.contains(kKeyOf123456ForVtx0001));
}

TEST_F(VantixSessionKeyCallbackTest, CancelledDialogsEmptyTextIsDerivedAndStoredToo)
{
    ScriptedTray tray(answerWithTypedText(""));
    EXPECT_EQ(kKeyOfEmptyForVtx0001, mCallback.syncSessionKey("VTX-0001"));
    EXPECT_EQ(kKeyOfEmptyForVtx0001, mStored.load());
}

TEST_F(VantixSessionKeyCallbackTest, ErrorAnswersLeaveTheStoredKeyAsItWas)
{
    mStored.store(std::string(32, 'O'));
    {
        ScriptedTray tray(BlockNamedPipe::ResponseErrorBlock("invalid request"));
        EXPECT_EQ("remote error", PipeTest::messageOf<trevalk::NamedPipeClientServer::ErrorResponseException>(
                                      [&] { mCallback.syncSessionKey("VTX-0001"); }));
    }
    {
        // An answer block that carries a query in place of a response.
        ScriptedTray tray(BlockNamedPipe::ResponseMessageBlock("\x01tvVantix"));
        EXPECT_EQ("invalid message type", PipeTest::messageOf<trevalk::InvalidDataException>(
                                              [&] { mCallback.syncSessionKey("VTX-0001"); }));
    }
    // Neither failure reached the store step, so the old key remains.
    EXPECT_EQ(std::string(32, 'O'), mStored.load());
}

TEST_F(VantixSessionKeyCallbackTest, NoTrayProgramFailsAfterTheChannelsWait)
{
    mStored.store(std::string(32, 'O'));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("named pipe not available",
              PipeTest::messageOf<trevalk::IOException>([&] { mCallback.syncSessionKey("VTX-0001"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "1000 attempts 5 ms apart";
    EXPECT_EQ(std::string(32, 'O'), mStored.load());
}

TEST_F(VantixSessionKeyCallbackTest, KeyThatCannotBeStoredIsStillReturned)
{
    // A file takes the place of the key-store directory, so storing the derived key fails.
    KeyStoreTest::writeFile(mKeys.path(), KeyStoreTest::bytesOf("no directory"));
    ScriptedTray tray(answerWithTypedText("123456"));
    EXPECT_EQ(kKeyOf123456ForVtx0001, mCallback.syncSessionKey("VTX-0001"));
    EXPECT_EQ(1u, mCapture.count("could not store the session key in the key store: NCryptFinalizeKey error: 80090020"));
    EXPECT_FALSE(mCapture.contains(kKeyOf123456ForVtx0001));
}

TEST_F(VantixSessionKeyCallbackTest, LoadWithoutStoredKeyRaisesKeyNotFound)
{
    EXPECT_EQ("could not find key with name 'TVVANTIXSESSIONKEY'",
              PipeTest::messageOf<NCryptPersistentAES256Key::KeyNotFoundException>(
                  [&] { mCallback.loadSessionKey(); }));
    // The log line follows the load, so a load that throws writes none.
    EXPECT_FALSE(mCapture.contains("SessionKey :: from Key Store"));
}
