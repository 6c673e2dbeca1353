/*
 * Drives the session-key handshake of WQTokenBuilderWithSK against a simulated token on a
 * temporary bus, with a delegate that supplies the stored and new keys and records each question
 * it is asked. The fixture starts the simulated token and a connected peripheral. seen() turns the
 * firmware's record of commands into lines that name each code and the key it came under: in the
 * clear, the stored key, the key the token derives, or another. restart() runs before each table
 * row so that the token, the delegate's record and the log start empty. Two standalone tests check
 * the key derivation helper and tokenClockTime's handling of time zones.
 */
#include "wq/device/private/WQTokenBuilderWithSK.h"

#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"

#include "BleTestSupport.h"
#include "LinkKeyDerivation.h"
#include "LogCapture.h"
#include "SimulatedToken.h"
#include "TokenCrypto.h"
#include "TokenTestSupport.h"

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace trevalk::Smartcard::Vantix;
using trevalk::Simulator::SeenCommand;
using trevalk::Simulator::SimulatedToken;
using trevalk::test::deriveKey;

namespace
{
// 32 characters, the same length as a derived key; a key one character shorter is refused as a
// wrong format in the outcomes table.
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";

// Answers the handshake's questions as the detector task would, and records them.
struct HandshakeDelegate : WQTokenManagerDelegate
{
    std::string storedKey;
    bool sync = true;
    std::string newKey;
    /// Runs when the new key is asked for, before it is handed over.
    std::function<void()> onSync;
    std::vector<std::string> calls;

    void didDiscover(WQTokenPeripheral&, bool&) override {}
    void didConnected(WQTokenPeripheral&) override {}
    void didDisconnected(WQTokenPeripheral&) override {}
    // Each question appends one line to calls, so a test compares both the sequence and the order
    // of the questions.
    void willLoadSK(WQTokenPeripheral&, std::string& key) override
    {
        calls.push_back("load");
        key = storedKey;
    }
    // The line carries the peripheral's name, so tests also check which device the key was asked
    // for. The return value decides whether the new key is offered at all.
    bool willSyncSK(WQTokenPeripheral& p, std::string& key) override
    {
        calls.push_back("sync " + p.name());
        if (onSync)
            onSync();
        key = newKey;
        return sync;
    }
    // The status is recorded as a number. The tests expect 0 when the token accepted the new key,
    // 1 when it gave no answer under it and 2 when the key had the wrong length.
    void didConfirmSyncSK(WQTokenPeripheral&, int& status) override
    {
        calls.push_back("confirm " + std::to_string(status));
    }
};

// The check goes by keyText. Empty means the command came in the clear, and the stored key is
// checked before the derived one, so a derived key equal to the stored key would show as stored.
std::string describe(const SeenCommand& c, const std::string& derived)
{
    const std::string code = TokenTest::codeText(c.code);
    if (c.keyText.empty())
        return code + " clear";
    if (c.keyText == kStoredKey)
        return code + " stored key";
    if (c.keyText == derived)
        return code + " derived key";
    return code + " other key";
}

class WQTokenBuilderWithSKTest : public testing::Test
{
protected:
    // environment is built from bus.path() in the initializer list. This works because bus is
    // declared before environment and so is constructed first.
    WQTokenBuilderWithSKTest() : environment(bus.path())
    {
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
        // The displayed key "123456" is the input from which the token derives its new key, which
        // is read into derived once the token has started.
        token = std::make_unique<SimulatedToken>(options);
        token->start();
        peripheral.setName(options.settings.bleName);
        peripheral.setConnected(true);
        derived = token->firmware().expectedNewKey();
    }

    // The builder is a temporary: only the token it creates outlives the call, and a null pointer
    // means the handshake failed.
    std::unique_ptr<IWQToken> handshake(WQTokenManagerDelegate* with)
    {
        return Encrypt::WQTokenBuilderWithSK(&peripheral, with).createToken();
    }

    /// A token as new (no faults, no key), a delegate as new and an empty log.
    void restart()
    {
        // The old token is destroyed before the new one is made, so two simulated tokens never run
        // on the same bus directory at once.
        token.reset();
        token = std::make_unique<SimulatedToken>(options);
        token->start();
        delegate = HandshakeDelegate();
        log.clear();
    }

    std::vector<std::string> seen() const
    {
        std::vector<std::string> out;
        for (const auto& c : token->firmware().seenCommands())
            out.push_back(describe(c, derived));
        return out;
    }

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    SimulatedToken::Options options;
    std::unique_ptr<SimulatedToken> token;
    WQTokenPeripheralImpl peripheral{BleTest::tokenServicePath("D1E2F3A4B5C6")};
    HandshakeDelegate delegate;
    std::string derived;
    trevalk::test::LogCapture log{7};
};

using Lines = std::vector<std::string>;
} // namespace

TEST(TokenKeyDerivationTest, MatchesIndependentValue)
{
    // The expected text was computed independently, and the simulator's own derivation must agree
    // with the test helper.
    EXPECT_EQ("356EA34E3A0E0F391BCCBBA88D1A76D8", deriveKey("123456", "VTX-0001"));
    EXPECT_EQ(trevalk::Simulator::deriveLinkKey("123456", "VTX-0001"), deriveKey("123456", "VTX-0001"));
}

TEST(TokenClockTimeTest, AddsTheStandardOffsetAlsoInSummer)
{
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    const std::time_t winter = 1705320000; // 2024-01-15 12:00 UTC
    const std::time_t summer = 1720958400; // 2024-07-14 12:00 UTC
    EXPECT_EQ(winter - 5 * 3600, tokenClockTime(winter));
    EXPECT_EQ(summer - 5 * 3600, tokenClockTime(summer));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Under UTC no shift is applied.
    EXPECT_EQ(winter, tokenClockTime(winter));
    // The earlier TZ, or its absence, is restored so that later tests see the process's own time
    // zone.
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(WQTokenBuilderWithSKTest, StoredKeyAccepted)
{
    token->firmware().setCurrentKey(kStoredKey);
    delegate.storedKey = kStoredKey;
    // With the token already holding the stored key, the handshake ends after the secure session,
    // with no sync and no confirmation.
    auto created = handshake(&delegate);
    ASSERT_TRUE(created);
    EXPECT_EQ((Lines{"load"}), delegate.calls) << "no confirmation on this path";
    EXPECT_EQ((Lines{"65 clear"}), seen());

    // The link is encrypted with the stored key from now on.
    std::uint8_t version = 0;
    created->getFirmwareVersion(version);
    EXPECT_EQ(0x21, version);
    EXPECT_EQ((Lines{"65 clear", "20 stored key"}), seen());
    const auto first = token->firmware().seenCommands().front();
    // The secure session payload is two leading bytes, the 16-byte MD5 of the key text, five more
    // bytes and the computer's node name, so its size depends on the host that runs the test.
    ASSERT_EQ(2u + 16u + 3u + 2u + Poco::Environment::nodeName().size(), first.payload.size());
    EXPECT_EQ(trevalk::Simulator::md5(kStoredKey),
              std::vector<std::uint8_t>(first.payload.begin() + 2, first.payload.begin() + 18));
}

TEST_F(WQTokenBuilderWithSKTest, RefusedKeyReplacedByConfirmedNewKey)
{
    // A fresh token has no key, so it refuses the empty stored key. The delegate then supplies the
    // key the token derives from its displayed key and name. The token confirms it with status 0
    // after set time, code 10, arrives under that key.
    delegate.newKey = deriveKey("123456", options.settings.bleName);
    auto created = handshake(&delegate);
    ASSERT_TRUE(created);
    EXPECT_EQ((Lines{"load", "sync VTX-0001", "confirm 0"}), delegate.calls);
    EXPECT_EQ((Lines{"65 clear", "10 derived key"}), seen());
    // The empty stored key went in as the MD5 of no bytes.
    const auto first = token->firmware().seenCommands().front();
    EXPECT_EQ((std::vector<std::uint8_t>{0x11, 0x00, 0xd4, 0x1d, 0x8c, 0xd9}),
              std::vector<std::uint8_t>(first.payload.begin(), first.payload.begin() + 6));
    EXPECT_EQ(derived, token->firmware().currentKey());
    EXPECT_FALSE(log.contains(delegate.newKey)) << "key texts never reach the log";
}

TEST_F(WQTokenBuilderWithSKTest, OutcomesOfTheHandshake)
{
    // An address with no service, so opening the device fails.
    const std::string missingPath = BleTest::tokenServicePath("000000000000");
    // Each row prepares its case through arrange, which gets the row's own peripheral. It states
    // whether a token is created and which questions the delegate is asked, and it can also give a
    // log line and the commands seen.
    const struct
    {
        const char* name;
        std::function<void(WQTokenPeripheralImpl& target)> arrange;
        bool withDelegate;
        bool created;
        Lines calls;
        /// A line the handshake must log; empty: none checked.
        std::string line;
        /// The commands the token must have seen; empty: not checked.
        Lines seen;
        std::string path;
    } rows[] = {
        {"an error status to set-time still confirms the new key",
         [&](WQTokenPeripheralImpl&)
         {
             // Status 6 is forced on command 10, set time. The new key is still confirmed and a
             // token still created, so an error on set time does not undo the handshake.
             token->firmware().setForcedStatus(0x10, 6);
             delegate.newKey = derived;
         },
         true,
         true,
         {"load", "sync VTX-0001", "confirm 0"},
         "",
         {},
         ""},
        // The token answers nothing under a key it did not derive; the link
        // ends with that write, so the handshake sees the same communication
        // failure without waiting out the reply time.
        {"no answer under the new key: not confirmed",
         [&](WQTokenPeripheralImpl&)
         {
             delegate.newKey = kStoredKey; // 32 characters, but not what the token derives
             // The write failure is armed only when the sync question comes, so the secure session
             // in the clear still goes through and the first write under the new key ends the
             // link.
             delegate.onSync = [&] { token->peripheral().leaveRangeOnWrite(1); };
         },
         true,
         false,
         {"load", "sync VTX-0001", "confirm 1"},
         "Error! Session key has not been confirmed by the token.",
         {},
         ""},
        {"a new key of the wrong length",
         [&](WQTokenPeripheralImpl&) { delegate.newKey = derived.substr(0, 31); },
         true,
         false,
         {"load", "sync VTX-0001", "confirm 2"},
         "Wrong format of the session key. ( ",
         // Nothing is sent under a key the cipher refuses.
         {"65 clear"},
         ""},
        {"no delegate and a refused key",
         [](WQTokenPeripheralImpl&) {},
         false,
         false,
         {},
         "Wrong format of the session key. ( ",
         {},
         ""},
        {"the new key declined",
         [&](WQTokenPeripheralImpl&) { delegate.sync = false; },
         true,
         false,
         {"load", "sync VTX-0001"},
         "",
         {},
         ""},
        {"another status to the secure session",
         [&](WQTokenPeripheralImpl&) { token->firmware().setForcedStatus(0x65, 3); },
         true,
         false,
         {"load"},
         "Error initialize secure session ( Smart-card was not initialized )",
         {},
         ""},
        // No answer to the secure session: the token leaves range once it has
        // the command and the link reports the loss, which ends the wait for
        // the reply with the same failure as the reply time would.
        {"no answer to the secure session",
         [&](WQTokenPeripheralImpl& target)
         {
             // The hook sees each command. Returning true lets every code other than 65 through.
             // For 65 the token leaves range and the row's peripheral is marked disconnected, and
             // returning false leaves the command unanswered.
             token->firmware().setCommandHook(
                 [&](const SeenCommand& command)
                 {
                     if (command.code != 0x65)
                         return true;
                     token->peripheral().leaveRange();
                     target.setConnected(false);
                     return false;
                 });
         },
         true,
         false,
         {"load"},
         "Error communication  ( no response from token )",
         {"65 clear"},
         ""},
        {"a device that cannot be opened",
         [](WQTokenPeripheralImpl&) {},
         true,
         false,
         {},
         "Can't open device ( " + missingPath + " )",
         {},
         missingPath},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        restart();
        // Rows without a path use the fixture peripheral's device path; the missing-path row
        // points at an address with no service.
        WQTokenPeripheralImpl target(row.path.empty() ? peripheral.devicePath() : row.path);
        target.setName(options.settings.bleName);
        target.setConnected(true);
        row.arrange(target);
        {
            // The inner block destroys the created token before the delegate and log checks and
            // before the hook is cleared.
            std::unique_ptr<IWQToken> created =
                Encrypt::WQTokenBuilderWithSK(&target, row.withDelegate ? &delegate : nullptr).createToken();
            EXPECT_EQ(row.created, created != nullptr);
        }
        // Compared even for rows without a delegate, where the record stays empty because restart
        // cleared it.
        EXPECT_EQ(row.calls, delegate.calls);
        if (!row.line.empty())
        {
            EXPECT_TRUE(log.contains(row.line)) << row.line;
        }
        if (!row.seen.empty())
        {
            EXPECT_EQ(row.seen, seen());
        }
        // The hooks hold the row's peripheral, which ends here.
        token->firmware().setCommandHook(nullptr);
    }
}
