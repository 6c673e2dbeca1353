/*
 * Tests VantixSessionKeyCallback against a scripted tray, a temporary pipe directory and a
 * temporary key store. syncSessionKey asks the tray for the typed text, derives the key with the
 * token's name, stores it and returns it; loadSessionKey reads it back. Answers without a key and
 * a missing tray must throw and leave the stored key as it was. A store failure must still return
 * the key, and no log record may hold the typed text or a derived key.
 */
#include "VantixSessionKeyCallback.h"

#include "NCryptPersistentAES256Key.h"
#include "NamedPipeClientServer.h"

#include <trevalk/Exception.h>

#include "KeyStoreTestSupport.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"
#include "ScriptedTray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using trevalk::BlockNamedPipe;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::test::LogCapture;
using trevalk::test::ScriptedTray;
using trevalk::windows::pcsc::VantixSessionKeyCallback;

namespace
{
// PBKDF2-HMAC-SHA256 worked out with Python's hashlib (1024 iterations, 16 bytes).
const char* const kKeyOf123456ForVtx0001 = "356EA34E3A0E0F391BCCBBA88D1A76D8";
const char* const kKeyOf123456ForVtx0002 = "B516ACC246385D951755F9FDF3C9D49D";
const char* const kKeyOfEmptyForVtx0001 = "3BC157D4233407B3E0D1A760C4A3556A";
// 32 characters, the length of the derived hex keys, so a kept old key is easy to tell apart from
// a newly derived one.
const std::string kOldKey(32, 'O');

class VantixSessionKeyCallbackTest : public ::testing::Test
{
protected:
    PipeTest::TempPipeDirectory mPipes;
    KeyStoreTest::KeyStoreDirectory mKeys;
    LogCapture mCapture;
    // Uses the same key name as the callback, so the test can store the old key and read back what
    // the callback stored.
    const NCryptPersistentAES256Key mStored{L"TVVANTIXSESSIONKEY"};
    VantixSessionKeyCallback mCallback;
};
} // namespace

TEST_F(VantixSessionKeyCallbackTest, TypedKeyIsAskedForDerivedStoredAndReturned)
{
    mStored.store(kOldKey);
    ScriptedTray tray(ScriptedTray::typed("123456"));
    EXPECT_EQ(kKeyOf123456ForVtx0001, mCallback.syncSessionKey("VTX-0001"));
    // A session-key query (type 1) naming "tvVantix", whatever the token is called.
    EXPECT_EQ(std::vector<std::string>{std::string("\x01tvVantix")}, tray.requests());
    EXPECT_EQ(kKeyOf123456ForVtx0001, mStored.load())
        << "stored as its 32 ASCII bytes, replacing the old key";
    EXPECT_EQ(kKeyOf123456ForVtx0001, mCallback.loadSessionKey());
    // A second sync with another name derives a different key, so the log counts below cover two
    // syncs and one load.
    EXPECT_EQ(kKeyOf123456ForVtx0002, mCallback.syncSessionKey("VTX-0002")) << "the token's name is the salt";
    EXPECT_EQ(2u, mCapture.count("SessionKey :: from User Input"));
    EXPECT_EQ(2u, mCapture.count("SessionKey :: PBKDF2"));
    EXPECT_EQ(1u, mCapture.count("SessionKey :: from Key Store"));
    for (const char* secret : {"123456", kKeyOf123456ForVtx0001, kKeyOf123456ForVtx0002})
        EXPECT_FALSE(mCapture.contains(secret)) << secret;
}

TEST_F(VantixSessionKeyCallbackTest, CancelledDialogsEmptyTextIsDerivedAndStoredToo)
{
    ScriptedTray tray(ScriptedTray::typed(""));
    EXPECT_EQ(kKeyOfEmptyForVtx0001, mCallback.syncSessionKey("VTX-0001"));
    EXPECT_EQ(kKeyOfEmptyForVtx0001, mStored.load());
}

TEST_F(VantixSessionKeyCallbackTest, AnswersThatCarryNoKeyLeaveTheStoredKeyAsItWas)
{
    struct Case
    {
        BlockNamedPipe::Block answer;
        std::string failure;
    };
    // Each answer reaches the callback but carries no key; the expected exception message is
    // matched exactly.
    const Case cases[] = {
        // The channel's ErrorResponseException.
        {BlockNamedPipe::ResponseErrorBlock("invalid request"), "remote error"},
        // A response block that carries a query in place of the answer.
        {BlockNamedPipe::ResponseMessageBlock("\x01tvVantix"), "invalid message type"},
        {BlockNamedPipe::ResponseMessageBlock(""), "invlid type data"},
    };
    mStored.store(kOldKey);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure);
        ScriptedTray tray(c.answer);
        EXPECT_EQ(c.failure,
                  PipeTest::messageOf<trevalk::Exception>([&] { mCallback.syncSessionKey("VTX-0001"); }));
        EXPECT_EQ(kOldKey, mStored.load());
    }
    // None of the failing answers got as far as logging a user-input key.
    EXPECT_FALSE(mCapture.contains("SessionKey :: from User Input"));
}

TEST_F(VantixSessionKeyCallbackTest, NoTrayProgramFailsAfterTheChannelsWait)
{
    mStored.store(kOldKey);
    // The call is timed because it fails only after the channel stops waiting; 4 seconds is the
    // lower bound checked.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("named pipe not available",
              PipeTest::messageOf<trevalk::IOException>([&] { mCallback.syncSessionKey("VTX-0001"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
        << "1000 attempts 5 ms apart";
    EXPECT_EQ(kOldKey, mStored.load());
}

TEST_F(VantixSessionKeyCallbackTest, KeyThatCannotBeStoredIsStillReturned)
{
    // A file where the key directory should be: the store cannot write.
    KeyStoreTest::writeFile(mKeys.path(), KeyStoreTest::bytesOf("no directory"));
    ScriptedTray tray(ScriptedTray::typed("123456"));
    EXPECT_EQ(kKeyOf123456ForVtx0001, mCallback.syncSessionKey("VTX-0001"));
    const std::vector<std::string> records = mCapture.records();
    std::size_t failures = 0;
    for (const std::string& record : records)
    {
        if (record.find("could not store the session key in the key store: ") == std::string::npos)
            continue;
        ++failures;
        // Exactly one failure record is allowed, and it must carry a key store status that begins
        // with 8009.
        EXPECT_NE(std::string::npos, record.find(" error: 8009"))
            << "the key store's call and status: " << record;
    }
    EXPECT_EQ(1u, failures);
    EXPECT_FALSE(mCapture.contains(kKeyOf123456ForVtx0001));
}

TEST_F(VantixSessionKeyCallbackTest, LoadWithoutStoredKeyRaisesKeyNotFound)
{
    EXPECT_EQ("could not find key with name 'TVVANTIXSESSIONKEY'",
              PipeTest::messageOf<NCryptPersistentAES256Key::KeyNotFoundException>(
                  [&] { mCallback.loadSessionKey(); }));
    // A failed load logs nothing about reading from the key store.
    EXPECT_FALSE(mCapture.contains("SessionKey :: from Key Store"));
}
