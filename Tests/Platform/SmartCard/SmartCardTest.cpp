// The PC/SC stand-in: the reader-name translation, the backend seam, and the
// pcsc-lite backend against a private pcscd with a virtual reader.
#include "HexText.h"
#include "PrivatePcscd.h"
#include "SmartCardSeam.h"
#include "ViccProcess.h"
#include "winscard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using trevalk::platform::pcscdReaderName;
using trevalk::platform::setSmartCardBackend;
using trevalk::platform::SmartCardBackend;

namespace
{
// A Windows-style reader name with unit number 0. The translation table below expects pcscd's form
// "trevalk Quenlor 0001 00 00".
const char kReader[] = "trevalk Quenlor 0001 0";

// Counts the calls that reach it and answers each with a fixed result.
class CountingBackend : public SmartCardBackend
{
public:
    // Hands back 77 so the tests can see the backend's context come out of SCardEstablishContext
    // and go back into the later calls.
    LONG establishContext(DWORD, SCARDCONTEXT* context) override
    {
        ++calls;
        *context = 77;
        return SCARD_S_SUCCESS;
    }
    // Records the context and time-out it was given. It marks only the first reader as present and
    // changed, and with count 0 it writes nothing.
    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states,
                         DWORD count) override
    {
        ++calls;
        lastContext = context;
        lastTimeout = timeout;
        if (count > 0)
            states[0].dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
        return SCARD_S_SUCCESS;
    }
    // A non-success answer shows that SCardReleaseContext passes on the backend's result rather
    // than one of its own.
    LONG releaseContext(SCARDCONTEXT) override
    {
        ++calls;
        return SCARD_E_INVALID_HANDLE;
    }

    // The number of calls that reached the backend. A call rejected by the argument checks must
    // not change it.
    int calls = 0;
    SCARDCONTEXT lastContext = 0;
    DWORD lastTimeout = 0;
};

// Installs a backend for one scope. The destructor installs nullptr, which the no-service test
// shows leaves pcsc-lite in place again.
class BackendScope
{
public:
    explicit BackendScope(std::shared_ptr<SmartCardBackend> backend)
    {
        setSmartCardBackend(std::move(backend));
    }
    ~BackendScope() { setSmartCardBackend(nullptr); }
};

// Zeroes the whole structure, so cbAtr, rgbAtr, pvUserData and dwEventState start at 0 before the
// name and current state are set.
SCARD_READERSTATEA readerState(const char* name, DWORD current)
{
    SCARD_READERSTATEA state;
    std::memset(&state, 0, sizeof(state));
    state.szReader = name;
    state.dwCurrentState = current;
    return state;
}
} // namespace

// A trailing decimal unit number from 0 to 255 becomes two upper-case hex digits plus " 00". For
// example, "Reader 10" becomes "Reader 0A 00". Numbers above 255, four-digit groups, non-decimal
// text, an empty unit and names without a space are left as given.
TEST(SmartCardTest, WindowsReaderNamesAreLookedUpUnderPcscdsNames)
{
    const struct
    {
        const char* windows;
        const char* pcscd;
    } cases[] = {
        {kReader, "trevalk Quenlor 0001 00 00"},
        {"Reader 10", "Reader 0A 00"},
        {"Reader 255", "Reader FF 00"},
        {"Reader 256", "Reader 256"},   // not a unit number
        {"Reader 0001", "Reader 0001"}, // four digits: part of the name
        {"Reader 1a", "Reader 1a"},
        {"Reader ", "Reader "},
        {"5", "5"},
        {"\\\\?PnP?\\Notification", "\\\\?PnP?\\Notification"},
        {"", ""},
    };
    // On failure the Windows name is printed, so the failing row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(c.pcscd, pcscdReaderName(c.windows)) << c.windows;
}

TEST(SmartCardTest, CallsGoToTheInstalledBackendAfterTheirArgumentsAreChecked)
{
    auto backend = std::make_shared<CountingBackend>();
    BackendScope scope(backend);

    SCARDCONTEXT context = 0;
    // A null context pointer is rejected by the argument check before the backend is called.
    EXPECT_EQ(SCARD_E_INVALID_PARAMETER, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr));
    // A non-null second reserved pointer is rejected as well.
    EXPECT_EQ(SCARD_E_INVALID_PARAMETER,
              SCardEstablishContext(SCARD_SCOPE_USER, &context, nullptr, &context));
    // Null reader states with a count of 1 are rejected without reaching the backend.
    EXPECT_EQ(SCARD_E_INVALID_PARAMETER, SCardGetStatusChangeA(5, 0, nullptr, 1));
    // None of the three rejected calls may have reached the backend.
    EXPECT_EQ(0, backend->calls);

    EXPECT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));
    EXPECT_EQ(77u, context);
    SCARD_READERSTATEA state = readerState(kReader, SCARD_STATE_UNAWARE);
    // Context 77 and INFINITE must reach the backend unchanged, and the event state it writes must
    // reach the caller.
    EXPECT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeA(context, INFINITE, &state, 1));
    EXPECT_EQ(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, state.dwEventState);
    EXPECT_EQ(77u, backend->lastContext);
    EXPECT_EQ(INFINITE, backend->lastTimeout);
    EXPECT_EQ(SCARD_E_INVALID_HANDLE, SCardReleaseContext(context));
    // Three calls reached the backend: establish, status change and release.
    EXPECT_EQ(3, backend->calls);
}

TEST(SmartCardTest, WithoutTheServiceNoContextIsOpened)
{
    // The socket path points into an empty temporary directory, so no pcscd can answer. The last
    // argument 1 overwrites any value already set.
    BleTest::TempDirectory directory;
    ::setenv("PCSCLITE_CSOCK_NAME", (directory.path() + "/pcscd.comm").c_str(), 1);
    {
        // Installing and removing a backend leaves pcsc-lite in place.
        BackendScope scope(std::make_shared<CountingBackend>());
    }
    SCARDCONTEXT context = 0;
    // Without a service the call fails with SCARD_E_NO_SERVICE and leaves the context at 0.
    EXPECT_EQ(SCARD_E_NO_SERVICE, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));
    EXPECT_EQ(0u, context);
}

TEST(SmartCardTest, TheReaderOfAPrivatePcscdIsWatchedUnderItsWindowsName)
{
    std::string why;
    // The test is skipped, with the reason, where no private pcscd can be started.
    if (!PrivatePcscd::available(&why))
        GTEST_SKIP() << why;
    // The daemon gets the name without a unit number. The reader is then looked up under kReader,
    // unit 0.
    PrivatePcscd pcscd("trevalk Quenlor 0001");

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context));

    // An unknown name fails, as the status thread's first query relies on.
    SCARD_READERSTATEA unknown = readerState("trevalk Quenlor 0001 1", SCARD_STATE_UNAWARE);
    // Unit 1 does not exist, so the query fails at once even with time-out 0.
    EXPECT_EQ(SCARD_E_UNKNOWN_READER, SCardGetStatusChangeA(context, 0, &unknown, 1));

    SCARD_READERSTATEA state = readerState(kReader, SCARD_STATE_UNAWARE);
    // pvUserData points at the structure itself, to prove the call leaves it untouched.
    state.pvUserData = &state;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeA(context, INFINITE, &state, 1));
    // The mask keeps the low 16 state bits and drops SCARD_STATE_CHANGED, so a reader without a
    // card must show SCARD_STATE_EMPTY alone.
    EXPECT_EQ(SCARD_STATE_EMPTY, state.dwEventState & 0xFFFFu & ~SCARD_STATE_CHANGED);
    EXPECT_EQ(&state, state.pvUserData);
    // The caller's Windows name comes back, not pcscd's translated name.
    EXPECT_EQ(kReader, std::string(state.szReader));

    // Nothing changes: the wait ends with its time-out.
    state.dwCurrentState = state.dwEventState;
    // With the current state equal to the last event state, nothing differs, so the 200 ms wait
    // times out.
    EXPECT_EQ(SCARD_E_TIMEOUT, SCardGetStatusChangeA(context, 200, &state, 1));

    // Without the card emulator the context is released before skipping, so the skipped test still
    // closes it.
    if (!trevalk::Simulator::ViccProcess::available(&why))
    {
        EXPECT_EQ(SCARD_S_SUCCESS, SCardReleaseContext(context));
        GTEST_SKIP() << "card insertion not tried: " << why;
    }
    {
        // A card emulator connects: the wait without a limit returns with the
        // card present and its answer-to-reset.
        trevalk::Simulator::ViccProcess vicc(pcscd.port());
        // The last event state becomes the current one, so only the card's arrival counts as a
        // change.
        state.dwCurrentState = state.dwEventState;
        ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeA(context, INFINITE, &state, 1));
        EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT)
            << trevalk::test::hexFromNumber(state.dwEventState, 1, trevalk::test::HexCase::Lower);
        EXPECT_TRUE(state.dwEventState & SCARD_STATE_CHANGED);
        // No connection to the card is opened, so it must not be reported in use.
        EXPECT_FALSE(state.dwEventState & SCARD_STATE_INUSE);
        // An answer-to-reset holds from 2 to 33 bytes and starts with 0x3B or 0x3F.
        ASSERT_GT(state.cbAtr, 1u);
        EXPECT_LE(state.cbAtr, 33u);
        EXPECT_TRUE(state.rgbAtr[0] == 0x3B || state.rgbAtr[0] == 0x3F) << int(state.rgbAtr[0]);
    }
    // The emulator has gone: the card is removed.
    state.dwCurrentState = state.dwEventState;
    // A 10-second limit makes a missing removal fail the test instead of hanging it.
    ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeA(context, 10000, &state, 1));
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_EMPTY)
        << trevalk::test::hexFromNumber(state.dwEventState, 1, trevalk::test::HexCase::Lower);

    EXPECT_EQ(SCARD_S_SUCCESS, SCardReleaseContext(context));
    // A released context is gone, so releasing it again gives SCARD_E_INVALID_HANDLE.
    EXPECT_EQ(SCARD_E_INVALID_HANDLE, SCardReleaseContext(context));
}
