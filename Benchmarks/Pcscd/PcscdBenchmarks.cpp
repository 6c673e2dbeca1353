// APDU round trips through one private pcscd with pcsc-lite's client library
// (SCardTransmit), side by side on three readers of that pcscd:
//   Trevalk: the product's IFD handler and reader driver, which find the
//            simulated token (its secure element vicc where vicc runs, else
//            its built-in card) on a private bus and relay over the
//            encrypted link;
//   Vpcd:    Debian's vpcd reader with vicc connected to it directly, the
//            baseline; vpcd and vicc do not turn off Nagle's algorithm
//            themselves, so both run with a preloaded library that does;
//   Instant: an IFD handler that answers every command at once, the floor
//            that pcscd's own IPC sets.
// The link key is the driver's fallback key (derived from the session key
// the simulated token displays), so no tray is asked. Reported in wall time
// per APDU, with the client's CPU time per APDU.
#include "../Source/ChildProcess.h"
#include "../Source/RatioReporter.h"

#include "PcscClient.h"
#include "PrivatePcscd.h"
#include "TokenCrypto.h"
#include "ViccProcess.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using trevalk::Bench::addRatio;
using trevalk::Bench::ChildProcess;
using trevalk::test::PcscClient;

namespace
{
const char* const kAddress = "A1B2C3D4E5F6";
const char* const kTokenName = "tvVantix";
const char* const kSessionKey = "271828";
const char* const kTrevalkReader = "trevalk Quenlor 0001";
const char* const kVpcdReader = "bench vpcd";
const char* const kInstantReader = "bench instant";
/// A bound on finding the token and agreeing on the link key, not an expectation.
const unsigned long kFindMs = 60000;

/// Sets an environment variable for the lifetime of the object, then puts
/// back what was there.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::string& value) : mName(name)
    {
        const char* old = std::getenv(name);
        if (old != nullptr)
            mOld.reset(new std::string(old));
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (mOld)
            ::setenv(mName, mOld->c_str(), 1);
        else
            ::unsetenv(mName);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* mName;
    std::unique_ptr<std::string> mOld;
};

/// The simulated token, pcscd with the three readers, vicc on the vpcd reader
/// and one connected client per reader. Made once, on first use, for the
/// whole run; throws std::runtime_error with the reason when a part does not
/// come up.
class PcscdReaders
{
public:
    /// Throws the reason of the first failure again on every later call.
    static PcscdReaders& instance()
    {
        static std::string failure;
        if (!failure.empty())
            throw std::runtime_error(failure);
        try
        {
            static PcscdReaders readers;
            return readers;
        }
        catch (const std::exception& e)
        {
            failure = e.what();
            throw;
        }
    }

    PcscClient& trevalk() { return *mTrevalk; }
    /// Throws std::runtime_error when vicc cannot run here.
    PcscClient& vpcd()
    {
        if (!mVpcd)
            throw std::runtime_error("vicc cannot run here: the vpcd reader has no card");
        return *mVpcd;
    }
    PcscClient& instant() { return *mInstant; }

private:
    PcscdReaders()
    {
        for (const char* folder : {"ble", "pipe", "registry", "keys", "objects", "ui"})
            ::mkdir((mRoot.path() + "/" + folder).c_str(), 0700);
        const std::string bus = mRoot.path() + "/ble";
        ::setenv("TREVALK_BLE_DIR", bus.c_str(), 1);
        ::setenv("TREVALK_PIPE_DIR", (mRoot.path() + "/pipe").c_str(), 1);
        ::setenv("TREVALK_REGISTRY_DIR", (mRoot.path() + "/registry").c_str(), 1);
        ::setenv("TREVALK_KEYSTORE_DIR", (mRoot.path() + "/keys").c_str(), 1);
        ::setenv("TREVALK_OBJECTS_DIR", (mRoot.path() + "/objects").c_str(), 1);
        ::setenv("TREVALK_UI_DIR", (mRoot.path() + "/ui").c_str(), 1);
        ::unsetenv("TREVALK_DRIVER_LIBRARY");
        writeRegistryValue("LogFile", mRoot.path() + "/driver.log");
        writeRegistryValue("LogLevel", "WARNING");
        writeRegistryValue("LogFilter", "");
        std::string fallback = trevalk::Simulator::deriveLinkKey(kSessionKey, kTokenName);
        writeRegistryValue("FallbackSessionKey", fallback);
        fallback.assign(fallback.size(), '\0');

        // vicc and pcscd (for its vpcd reader) get TCP_NODELAY from the
        // preloaded library; the product's own sockets set it themselves.
        ScopedEnvironment preload("LD_PRELOAD", TREVALK_NODELAY_PRELOAD);
        std::string why;
        const bool vicc = trevalk::Simulator::ViccProcess::available(&why);
        std::vector<std::string> arguments = {"--bus-dir",     bus,
                                              "--address",     kAddress,
                                              "--name",        kTokenName,
                                              "--session-key", kSessionKey,
                                              "--key-file",    mRoot.path() + "/token.key"};
        if (vicc)
            arguments.push_back("--vicc");
        else
            std::cerr << "vicc cannot run here (" << why
                      << "); the token's built-in card answers, and the vpcd"
                      << " reader has no card" << std::endl;
        mSimulator = std::make_unique<ChildProcess>(ChildProcess::exec(TREVALK_TOKEN_SIM, arguments));

        mPcscd = std::make_unique<PrivatePcscd>(
            std::vector<std::pair<std::string, std::string>>{{kTrevalkReader, TREVALK_IFD_HANDLER},
                                                             {kInstantReader, TREVALK_INSTANT_IFD}},
            kVpcdReader);
        if (vicc)
            mVicc = std::make_unique<trevalk::Simulator::ViccProcess>(mPcscd->port());

        mInstant = connect(kInstantReader);
        mTrevalk = connect(kTrevalkReader);
        if (vicc)
            mVpcd = connect(kVpcdReader);
    }

    void writeRegistryValue(const std::string& name, const std::string& value)
    {
        std::string key = mRoot.path() + "/registry";
        for (const char* part : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "trevalk Quenlor"})
            ::mkdir((key += std::string("/") + part).c_str(), 0700);
        std::ofstream(key + "/" + name) << value;
    }

    /// A client connected with T=1 to the card in the reader whose name
    /// starts with friendlyName.
    std::unique_ptr<PcscClient> connect(const std::string& friendlyName)
    {
        auto client = std::make_unique<PcscClient>();
        std::string reader;
        BleTest::waitFor(
            [&]
            {
                std::vector<std::string> names;
                client->listReaders(names);
                // A reader with several slots lists each; the first is slot 0.
                for (const std::string& name : names)
                    if (name.compare(0, friendlyName.size(), friendlyName) == 0 &&
                        (reader.empty() || name < reader))
                        reader = name;
                return !reader.empty();
            },
            std::chrono::milliseconds(10000));
        if (reader.empty())
            throw std::runtime_error("pcscd lists no reader " + friendlyName + "; its output:\n" +
                                     PrivatePcscd::fileText(mPcscd->logPath()));
        unsigned long protocol = 0;
        const long result = client->connectWhenPresent(reader, PcscClient::kProtocolT1, kFindMs, protocol);
        if (result != PcscClient::kSuccess)
            throw std::runtime_error("no card in " + reader + ": " + PcscClient::text(result) +
                                     "; pcscd's output:\n" + PrivatePcscd::fileText(mPcscd->logPath()) +
                                     "\ndriver log:\n" +
                                     PrivatePcscd::fileText(mRoot.path() + "/driver.log"));
        return client;
    }

    BleTest::TempDirectory mRoot;
    std::unique_ptr<ChildProcess> mSimulator;
    std::unique_ptr<PrivatePcscd> mPcscd;
    std::unique_ptr<trevalk::Simulator::ViccProcess> mVicc;
    std::unique_ptr<PcscClient> mTrevalk;
    std::unique_ptr<PcscClient> mVpcd;
    std::unique_ptr<PcscClient> mInstant;
};

/// Round trips of state.range(0) data bytes with the client that choose
/// picks.
void roundTrips(benchmark::State& state, PcscClient& (PcscdReaders::*choose)())
{
    PcscClient* client = nullptr;
    try
    {
        client = &(PcscdReaders::instance().*choose)();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    const PcscClient::Bytes command = PcscClient::commandWithData(static_cast<std::size_t>(state.range(0)));
    PcscClient::Bytes response;
    const double before = trevalk::Bench::ownCpuMicroseconds();
    for (auto _ : state)
    {
        const long result = client->transmit(command, response);
        if (result != PcscClient::kSuccess || response.size() < 2)
        {
            state.SkipWithError(("SCardTransmit: " + PcscClient::text(result)).c_str());
            break;
        }
    }
    state.counters["client_cpu_us"] =
        (trevalk::Bench::ownCpuMicroseconds() - before) / static_cast<double>(state.iterations());
}

void ApduRoundTrip_PcscdTrevalk(benchmark::State& state)
{
    roundTrips(state, &PcscdReaders::trevalk);
}
void ApduRoundTrip_PcscdVpcd(benchmark::State& state)
{
    roundTrips(state, &PcscdReaders::vpcd);
}
void ApduRoundTrip_PcscdInstant(benchmark::State& state)
{
    roundTrips(state, &PcscdReaders::instant);
}
BENCHMARK(ApduRoundTrip_PcscdTrevalk)
    ->Arg(5)
    ->Arg(255)
    ->Arg(4096)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ApduRoundTrip_PcscdVpcd)
    ->Arg(5)
    ->Arg(255)
    ->Arg(4096)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ApduRoundTrip_PcscdInstant)
    ->Arg(5)
    ->Arg(255)
    ->Arg(4096)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

const bool kRatios = []
{
    for (const char* size : {"5", "255", "4096"})
    {
        const std::string suffix = std::string("/") + size + "/min_time:1.000/real_time";
        addRatio("ApduRoundTrip_PcscdTrevalk" + suffix, "ApduRoundTrip_PcscdVpcd" + suffix, "real", 1.5);
        addRatio("ApduRoundTrip_PcscdInstant" + suffix, "ApduRoundTrip_PcscdVpcd" + suffix, "real");
        // The token library alone, in this process, with vicc behind the
        // simulated token: no slower than pcscd with vpcd and vicc.
        addRatio("ApduRoundTrip_TokenLibraryVicc" + suffix, "ApduRoundTrip_PcscdVpcd" + suffix, "real", 1.0);
    }
    return true;
}();

} // namespace
