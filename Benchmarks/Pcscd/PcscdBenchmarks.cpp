// APDU round trips through private pcscds with pcsc-lite's client library
// (SCardTransmit), on four readers, each in a pcscd of its own so that the
// CPU time of a pcscd is that of its one reader:
//   Trevalk:        the product's IFD handler and reader driver, which find the
//                   simulated token on a private bus and relay over the
//                   encrypted link; the token's secure element is vicc;
//   TrevalkBuiltIn: the same with the simulator's built-in card, which answers
//                   at once (UPDATE BINARY with "instruction not supported");
//   Vpcd:           Debian's vpcd reader with vicc connected to it directly,
//                   the baseline; vpcd and vicc do not turn off Nagle's
//                   algorithm themselves, so both run with a preloaded library
//                   that does;
//   Instant:        an IFD handler that answers every command at once, the
//                   floor that pcscd's own IPC sets.
// Each with UPDATE BINARY of 5, 255 and 4096 data bytes and GET CHALLENGE of
// 5 and 8 bytes (vicc answers UPDATE BINARY through an exception of its
// interpreter, which is slow, and a challenge of 8 bytes at once). Reported in wall time per APDU, with CPU
// time per APDU of the client, of the reader's pcscd (the driver runs in it), of the simulator and of vicc
// (either one's). The Idle benchmarks measure, with a card connected and no traffic, each pcscd's CPU time
// and its threads' wake-ups (context switches) per second. pcsc-lite's client library reads its socket path
// once, so the clients reach each pcscd through one symbolic link that is turned to the next pcscd before its
// clients connect; a client keeps its connection. The link key is the driver's fallback key (derived from the
// session key the simulated token displays), so no tray is asked.
#include "../Source/ChildProcess.h"
#include "../Source/RatioReporter.h"

#include "PcscClient.h"
#include "PrivatePcscd.h"
#include "TokenCrypto.h"
#include "ViccProcess.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using trevalk::Bench::addLimit;
using trevalk::Bench::addRatio;
using trevalk::Bench::ChildProcess;
using trevalk::Bench::childProcesses;
using trevalk::Bench::contextSwitches;
using trevalk::Bench::processCpuMicroseconds;
using trevalk::Bench::threads;
using trevalk::test::PcscClient;

namespace
{
const char* const kAddress = "A1B2C3D4E5F6";
const char* const kBuiltInAddress = "A1B2C3D4E5F7";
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

/// One reader in a pcscd of its own, a connected client, and the processes
/// behind the reader (the simulator, vicc) when there are.
/// Ended in reverse: the client, vicc, pcscd, the simulator.
struct Side
{
    std::unique_ptr<ChildProcess> simulator;
    std::unique_ptr<PrivatePcscd> pcscd;
    pid_t pcscdPid = -1;
    std::unique_ptr<trevalk::Simulator::ViccProcess> vicc;
    pid_t viccPid = -1;
    std::unique_ptr<PcscClient> client;
};

/// The four sides, made once, on first use, for the whole run; throws
/// std::runtime_error with the reason when a part does not come up.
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

    /// Throws std::runtime_error when vicc cannot run here.
    Side& trevalk() { return needsVicc(mTrevalk); }
    Side& trevalkBuiltIn() { return mTrevalkBuiltIn; }
    Side& vpcd() { return needsVicc(mVpcd); }
    Side& instant() { return mInstant; }

private:
    PcscdReaders()
    {
        mSocketLink = mRoot.path() + "/pcscd.comm";
        // vicc and pcscd (for its vpcd reader) get TCP_NODELAY from the
        // preloaded library; the product's own sockets set it themselves.
        ScopedEnvironment preload("LD_PRELOAD", TREVALK_NODELAY_PRELOAD);
        const bool vicc = trevalk::Simulator::ViccProcess::available(&mNoVicc);
        if (!vicc)
            std::cerr << "vicc cannot run here (" << mNoVicc << "); only the built-in card and the instant"
                      << " reader are measured" << std::endl;

        startPcscd(mInstant, {{kInstantReader, TREVALK_INSTANT_IFD}}, "");
        mInstant.client = connect(mInstant, kInstantReader);

        startTrevalk(mTrevalkBuiltIn, "builtin", kBuiltInAddress, false);
        if (vicc)
        {
            startTrevalk(mTrevalk, "vicc", kAddress, true);
            startPcscd(mVpcd, {}, kVpcdReader);
            const std::vector<pid_t> before = childProcesses(::getpid());
            mVpcd.vicc = std::make_unique<trevalk::Simulator::ViccProcess>(mVpcd.pcscd->port());
            mVpcd.viccPid = newChild(before);
            mVpcd.client = connect(mVpcd, kVpcdReader);
        }
    }

    Side& needsVicc(Side& side)
    {
        if (!side.client)
            throw std::runtime_error("vicc cannot run here: " + mNoVicc);
        return side;
    }

    /// The one child process of this process that is not in before; -1 when
    /// there is none or more than one.
    static pid_t newChild(const std::vector<pid_t>& before)
    {
        pid_t found = -1;
        for (const pid_t child : childProcesses(::getpid()))
            if (std::find(before.begin(), before.end(), child) == before.end())
            {
                if (found != -1)
                    return -1;
                found = child;
            }
        return found;
    }

    /// A token on a bus of its own (folder), with its settings in that folder,
    /// and a pcscd with the product's reader that finds it.
    void startTrevalk(Side& side, const std::string& name, const char* address, bool vicc)
    {
        const std::string root = mRoot.path() + "/" + name;
        ::mkdir(root.c_str(), 0700);
        for (const char* folder : {"ble", "pipe", "registry", "keys", "objects", "ui"})
            ::mkdir((root + "/" + folder).c_str(), 0700);
        const std::string bus = root + "/ble";
        ::setenv("TREVALK_BLE_DIR", bus.c_str(), 1);
        ::setenv("TREVALK_PIPE_DIR", (root + "/pipe").c_str(), 1);
        ::setenv("TREVALK_REGISTRY_DIR", (root + "/registry").c_str(), 1);
        ::setenv("TREVALK_KEYSTORE_DIR", (root + "/keys").c_str(), 1);
        ::setenv("TREVALK_OBJECTS_DIR", (root + "/objects").c_str(), 1);
        ::setenv("TREVALK_UI_DIR", (root + "/ui").c_str(), 1);
        ::unsetenv("TREVALK_DRIVER_LIBRARY");
        writeRegistryValue(root, "LogFile", root + "/driver.log");
        writeRegistryValue(root, "LogLevel", "WARNING");
        writeRegistryValue(root, "LogFilter", "");
        std::string fallback = trevalk::Simulator::deriveLinkKey(kSessionKey, kTokenName);
        writeRegistryValue(root, "FallbackSessionKey", fallback);
        fallback.assign(fallback.size(), '\0');

        std::vector<std::string> arguments = {
            "--bus-dir", bus,          "--address",        address, "--name", kTokenName, "--session-key",
            kSessionKey, "--key-file", root + "/token.key"};
        if (vicc)
            arguments.push_back("--vicc");
        side.simulator = std::make_unique<ChildProcess>(ChildProcess::exec(TREVALK_TOKEN_SIM, arguments));
        startPcscd(side, {{kTrevalkReader, TREVALK_IFD_HANDLER}}, "");
        side.client = connect(side, kTrevalkReader, root + "/driver.log");
        // The simulator starts vicc before it enters range, so vicc is there
        // once the card is.
        if (vicc)
        {
            const std::vector<pid_t> children = childProcesses(side.simulator->pid());
            side.viccPid = children.size() == 1 ? children.front() : -1;
        }
    }

    /// Starts the side's pcscd and turns the clients' socket link to it.
    void startPcscd(Side& side, const std::vector<std::pair<std::string, std::string>>& readers,
                    const std::string& vpcdName)
    {
        const std::vector<pid_t> before = childProcesses(::getpid());
        side.pcscd = std::make_unique<PrivatePcscd>(readers, vpcdName);
        // The process that PrivatePcscd starts becomes pcscd (each step execs the next).
        side.pcscdPid = newChild(before);
        const std::string socket = ::getenv("PCSCLITE_CSOCK_NAME");
        const std::string next = mSocketLink + ".next";
        ::unlink(next.c_str());
        if (::symlink(socket.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), mSocketLink.c_str()) != 0)
            throw std::runtime_error("cannot link " + mSocketLink + " to " + socket);
        ::setenv("PCSCLITE_CSOCK_NAME", mSocketLink.c_str(), 1);
    }

    static void writeRegistryValue(const std::string& root, const std::string& name, const std::string& value)
    {
        std::string key = root + "/registry";
        for (const char* part : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "trevalk Quenlor"})
            ::mkdir((key += std::string("/") + part).c_str(), 0700);
        std::ofstream(key + "/" + name) << value;
    }

    /// A client connected with T=1 to the card in the side's reader whose
    /// name starts with friendlyName.
    static std::unique_ptr<PcscClient> connect(const Side& side, const std::string& friendlyName,
                                               const std::string& driverLog = "")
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
                                     PrivatePcscd::fileText(side.pcscd->logPath()));
        unsigned long protocol = 0;
        const long result = client->connectWhenPresent(reader, PcscClient::kProtocolT1, kFindMs, protocol);
        if (result != PcscClient::kSuccess)
            throw std::runtime_error(
                "no card in " + reader + ": " + PcscClient::text(result) + "; pcscd's output:\n" +
                PrivatePcscd::fileText(side.pcscd->logPath()) +
                (driverLog.empty() ? "" : "\ndriver log:\n" + PrivatePcscd::fileText(driverLog)));
        return client;
    }

    BleTest::TempDirectory mRoot;
    std::string mSocketLink;
    std::string mNoVicc;
    Side mInstant;
    Side mTrevalkBuiltIn;
    Side mTrevalk;
    Side mVpcd;
};

/// CPU times, in microseconds, of the processes of a side.
struct SideCpu
{
    explicit SideCpu(const Side& side)
        : client(trevalk::Bench::ownCpuMicroseconds()), pcscd(processCpuMicroseconds(side.pcscdPid)),
          simulator(side.simulator ? side.simulator->cpuMicroseconds() : 0),
          vicc(side.viccPid > 0 ? processCpuMicroseconds(side.viccPid) : 0)
    {
    }
    double client;
    double pcscd;
    double simulator;
    double vicc;
};

/// Round trips of command with the side that choose picks; the CPU times per
/// APDU as counters.
void roundTrips(benchmark::State& state, Side& (PcscdReaders::*choose)(), const PcscClient::Bytes& command)
{
    Side* side = nullptr;
    try
    {
        side = &(PcscdReaders::instance().*choose)();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    PcscClient::Bytes response;
    const SideCpu before(*side);
    for (auto _ : state)
    {
        const long result = side->client->transmit(command, response);
        if (result != PcscClient::kSuccess || response.size() < 2)
        {
            state.SkipWithError(("SCardTransmit: " + PcscClient::text(result)).c_str());
            break;
        }
    }
    const SideCpu after(*side);
    const double apdus = static_cast<double>(state.iterations());
    state.counters["client_cpu_us"] = (after.client - before.client) / apdus;
    state.counters["pcscd_cpu_us"] = (after.pcscd - before.pcscd) / apdus;
    if (side->simulator)
        state.counters["sim_cpu_us"] = (after.simulator - before.simulator) / apdus;
    if (side->viccPid > 0)
        state.counters["vicc_cpu_us"] = (after.vicc - before.vicc) / apdus;
    state.counters["response_bytes"] = static_cast<double>(response.size());
}

void updateBinary(benchmark::State& state, Side& (PcscdReaders::*choose)())
{
    roundTrips(state, choose, PcscClient::commandWithData(static_cast<std::size_t>(state.range(0))));
}

/// GET CHALLENGE of state.range(0) bytes (short Le).
void getChallenge(benchmark::State& state, Side& (PcscdReaders::*choose)())
{
    roundTrips(state, choose, {0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(state.range(0))});
}

void ApduRoundTrip_PcscdTrevalk(benchmark::State& state)
{
    updateBinary(state, &PcscdReaders::trevalk);
}
void ApduRoundTrip_PcscdTrevalkBuiltIn(benchmark::State& state)
{
    updateBinary(state, &PcscdReaders::trevalkBuiltIn);
}
void ApduRoundTrip_PcscdVpcd(benchmark::State& state)
{
    updateBinary(state, &PcscdReaders::vpcd);
}
void ApduRoundTrip_PcscdInstant(benchmark::State& state)
{
    updateBinary(state, &PcscdReaders::instant);
}
void ChallengeRoundTrip_PcscdTrevalk(benchmark::State& state)
{
    getChallenge(state, &PcscdReaders::trevalk);
}
void ChallengeRoundTrip_PcscdTrevalkBuiltIn(benchmark::State& state)
{
    getChallenge(state, &PcscdReaders::trevalkBuiltIn);
}
void ChallengeRoundTrip_PcscdVpcd(benchmark::State& state)
{
    getChallenge(state, &PcscdReaders::vpcd);
}
void ChallengeRoundTrip_PcscdInstant(benchmark::State& state)
{
    getChallenge(state, &PcscdReaders::instant);
}
#define TREVALK_PCSCD_UPDATE_BINARY(function)                                                                \
    BENCHMARK(function)->Arg(5)->Arg(255)->Arg(4096)->UseRealTime()->MinTime(1.0)->Unit(                     \
        benchmark::kMicrosecond)
#define TREVALK_PCSCD_GET_CHALLENGE(function)                                                                \
    BENCHMARK(function)->Arg(5)->Arg(8)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond)
TREVALK_PCSCD_UPDATE_BINARY(ApduRoundTrip_PcscdTrevalk);
TREVALK_PCSCD_UPDATE_BINARY(ApduRoundTrip_PcscdTrevalkBuiltIn);
TREVALK_PCSCD_UPDATE_BINARY(ApduRoundTrip_PcscdVpcd);
TREVALK_PCSCD_UPDATE_BINARY(ApduRoundTrip_PcscdInstant);
TREVALK_PCSCD_GET_CHALLENGE(ChallengeRoundTrip_PcscdTrevalk);
TREVALK_PCSCD_GET_CHALLENGE(ChallengeRoundTrip_PcscdTrevalkBuiltIn);
TREVALK_PCSCD_GET_CHALLENGE(ChallengeRoundTrip_PcscdVpcd);
TREVALK_PCSCD_GET_CHALLENGE(ChallengeRoundTrip_PcscdInstant);

/// How long an idle measurement watches.
constexpr auto kIdleWindow = std::chrono::seconds(3);

/// With the side's card connected and no traffic: the pcscd's CPU time and
/// its threads' context switches per second over kIdleWindow (and those of
/// the simulator and vicc, which are not the product's), after a short
/// settling pause.
void idle(benchmark::State& state, Side& (PcscdReaders::*choose)())
{
    Side* side = nullptr;
    try
    {
        side = &(PcscdReaders::instance().*choose)();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double seconds = 0;
    SideCpu before(*side);
    SideCpu after(*side);
    unsigned long long switchesBefore = 0;
    unsigned long long switchesAfter = 0;
    std::vector<pid_t> threadsBefore;
    std::vector<pid_t> threadsAfter;
    for (auto _ : state)
    {
        threadsBefore = threads(side->pcscdPid);
        switchesBefore = contextSwitches(side->pcscdPid);
        before = SideCpu(*side);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdleWindow);
        after = SideCpu(*side);
        switchesAfter = contextSwitches(side->pcscdPid);
        threadsAfter = threads(side->pcscdPid);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["pcscd_cpu_us_per_s"] = (after.pcscd - before.pcscd) / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(switchesAfter - switchesBefore) / seconds;
    if (side->simulator)
        state.counters["sim_cpu_us_per_s"] = (after.simulator - before.simulator) / seconds;
    if (side->viccPid > 0)
        state.counters["vicc_cpu_us_per_s"] = (after.vicc - before.vicc) / seconds;
    // Switches of threads that ended within the window are not counted: this
    // shows whether any did (or began).
    std::sort(threadsBefore.begin(), threadsBefore.end());
    std::sort(threadsAfter.begin(), threadsAfter.end());
    state.counters["threads_same"] = threadsBefore == threadsAfter ? 1 : 0;
}

void Idle_PcscdTrevalkBuiltIn(benchmark::State& state)
{
    idle(state, &PcscdReaders::trevalkBuiltIn);
}
void Idle_PcscdVpcd(benchmark::State& state)
{
    idle(state, &PcscdReaders::vpcd);
}
void Idle_PcscdInstant(benchmark::State& state)
{
    idle(state, &PcscdReaders::instant);
}
BENCHMARK(Idle_PcscdTrevalkBuiltIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Idle_PcscdVpcd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Idle_PcscdInstant)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const bool kRatios = []
{
    const std::string options = "/min_time:1.000/real_time";
    for (const std::string size : {"5", "255", "4096"})
    {
        const std::string suffix = "/" + size + options;
        const std::string ours = "ApduRoundTrip_PcscdTrevalk" + suffix;
        const std::string vpcd = "ApduRoundTrip_PcscdVpcd" + suffix;
        const std::string instant = "ApduRoundTrip_PcscdInstant" + suffix;
        const double goal = size == "5" ? 2.0 : size == "255" ? 1.5 : 0;
        addRatio(ours, vpcd, "real", goal, instant,
                 "through pcscd, ours / vpcd+vicc, UPDATE BINARY of " + size + " bytes");
        addRatio("ApduRoundTrip_PcscdTrevalkBuiltIn" + suffix, vpcd, "real", 0, instant);
        addRatio(instant, vpcd, "real");
        addRatio(ours, vpcd, "pcscd_cpu_us", 0, instant);
        addRatio("ApduRoundTrip_PcscdTrevalkBuiltIn" + suffix, vpcd, "pcscd_cpu_us", 0, instant);
        // The token library alone, in this process, with vicc behind the
        // simulated token: no slower than pcscd with vpcd and vicc.
        addRatio("ApduRoundTrip_TokenLibraryVicc/" + size + "/min_time:1.000/real_time", vpcd, "real", 1.0,
                 "", "the token library alone with vicc / pcscd with vpcd+vicc, " + size + " bytes");
    }
    for (const std::string size : {"5", "8"})
    {
        const std::string suffix = "/" + size + options;
        const std::string ours = "ChallengeRoundTrip_PcscdTrevalk" + suffix;
        const std::string vpcd = "ChallengeRoundTrip_PcscdVpcd" + suffix;
        const std::string instant = "ChallengeRoundTrip_PcscdInstant" + suffix;
        // vicc answers a challenge of 8 bytes straight away (another length
        // takes it longer): the short APDU that shows pcscd's and the
        // driver's own cost.
        const bool shortApdu = size == "8";
        addRatio(ours, vpcd, "real", shortApdu ? 3.0 : 0, instant,
                 "through pcscd, ours / vpcd+vicc, GET CHALLENGE of " + size + " bytes");
        addRatio("ChallengeRoundTrip_PcscdTrevalkBuiltIn" + suffix, vpcd, "real", 0, instant);
        addRatio(ours, vpcd, "pcscd_cpu_us", 0, instant);
        addRatio("ChallengeRoundTrip_PcscdTrevalkBuiltIn" + suffix, vpcd, "pcscd_cpu_us", shortApdu ? 2.0 : 0,
                 instant, "pcscd CPU per short APDU (GET CHALLENGE 8), ours (built-in card) / vpcd");
    }
    const std::string idle = "/iterations:1/manual_time";
    addRatio("Idle_PcscdTrevalkBuiltIn" + idle, "Idle_PcscdVpcd" + idle, "pcscd_cpu_us_per_s", 1.5,
             "Idle_PcscdInstant" + idle,
             "idle with a card connected, pcscd+driver / pcscd+vpcd CPU per second");
    addRatio("Idle_PcscdTrevalkBuiltIn" + idle, "Idle_PcscdVpcd" + idle, "wakeups_per_s", 0,
             "Idle_PcscdInstant" + idle);
    addLimit("Idle_PcscdTrevalkBuiltIn" + idle, "wakeups_per_s", 10,
             "idle with a card connected, pcscd+driver wake-ups per second");
    return true;
}();

} // namespace
