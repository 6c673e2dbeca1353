// An APDU round trip through the token library over the simulated link, the
// simulator running as a process of its own, beside a bare request/response
// between two processes on the same kind of socket (a Unix-domain stream). Both
// report the CPU time per APDU of the client process and of its peer.
#include "ChildProcess.h"
#include "RatioReporter.h"

#include "BleTestSupport.h"
#include "TokenCrypto.h"
#include "ViccProcess.h"
#include "wq/WQTokenManager.h"
#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using trevalk::Bench::addLimit;
using trevalk::Bench::addRatio;
using trevalk::Bench::ChildProcess;

namespace
{
using Bytes = std::vector<std::uint8_t>;
namespace Vantix = trevalk::Smartcard::Vantix;

// Passed to the simulator as its address and used in the socket path bus/<address>/att.sock that
// the constructor waits for.
const char* const kAddress = "D1E2F3A4B5C6";
const char* const kViccAddress = "D1E2F3A4B5C7";
const char* const kName = "VTX-0001";
// Given both to the simulator and to KeyDelegate, so the two sides derive the link key from the
// same input.
const char* const kSessionKey = "123456";

/// A command APDU with this many data bytes (UPDATE BINARY; extended lengths
/// above 255).
Bytes commandWithData(std::size_t size)
{
    // CLA 00, INS D6, P1 and P2 zero. Size 5 gives 00 D6 00 00 05 00 01 02 03 04, and the data
    // bytes wrap back to 0 after 255.
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00};
    if (size <= 255)
        apdu.push_back(static_cast<std::uint8_t>(size));
    else
    {
        // The extended length is a zero byte and then two big-endian bytes: 4096 gives 00 10 00.
        apdu.push_back(0x00);
        apdu.push_back(static_cast<std::uint8_t>(size >> 8));
        apdu.push_back(static_cast<std::uint8_t>(size));
    }
    for (std::size_t i = 0; i < size; ++i)
        apdu.push_back(static_cast<std::uint8_t>(i));
    return apdu;
}

bool waitForFile(const std::string& path)
{
    // Polls every 5 ms and gives up after 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat info
    {
    };
    while (::stat(path.c_str(), &info) != 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Derives the new link key from the displayed session key, as the driver's
/// callback does for the user; offers no stored key.
class KeyDelegate : public Vantix::WQTokenManager::Delegate
{
public:
    // Accepting every discovered peripheral lets setup go on to connect.
    void didDiscover(Vantix::WQTokenManager::WQTokenPeripheral&, bool& connect) override { connect = true; }
    void didConnected(Vantix::WQTokenManager::WQTokenPeripheral&) override {}
    void didDisconnected(Vantix::WQTokenManager::WQTokenPeripheral&) override {}
    // An empty key offers no stored key, so the library has to go through willSyncSK.
    void willLoadSK(Vantix::WQTokenManager::WQTokenPeripheral&, std::string& key) override { key.clear(); }
    bool willSyncSK(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, std::string& key) override
    {
        key = trevalk::Simulator::deriveLinkKey(kSessionKey, peripheral.name());
        return true;
    }
    void didConfirmSyncSK(Vantix::WQTokenManager::WQTokenPeripheral&, int&) override {}
};

/// trevalk-token-sim on a private bus, and a token object set up with it:
/// with the simulator's built-in card, or with vicc as its secure element.
/// Each made once, on first use, for the whole run.
class SimulatorLink
{
public:
    // If the constructor throws, the static is left uninitialised and the next call tries again,
    // so every benchmark argument retries a failed setup.
    static SimulatorLink& instance()
    {
        static SimulatorLink link(kAddress, {});
        return link;
    }
    /// Throws std::runtime_error when vicc cannot run here.
    static SimulatorLink& withVicc()
    {
        static SimulatorLink link(kViccAddress, {"--vicc"});
        return link;
    }

    // The token and peripheral are dropped while the simulator process object still exists, and
    // that object goes last.
    ~SimulatorLink()
    {
        mToken.reset();
        mPeripheral.reset();
        mSimulator.reset();
    }

    Vantix::IWQToken& token() { return *mToken; }
    const ChildProcess& simulator() const { return *mSimulator; }

private:
    SimulatorLink(const char* address, const std::vector<std::string>& extra)
    {
        std::string why;
        // Only a link started with extra arguments (the --vicc one) checks first whether that
        // element can run.
        if (!extra.empty() && !trevalk::Simulator::ViccProcess::available(&why))
            throw std::runtime_error("vicc cannot run here: " + why);
        // The bus directory goes to the simulator as --bus-dir and into this process's
        // environment. The environment variable is overwritten, so the link made last sets it.
        const std::string bus = mRoot.path() + "/ble";
        ::mkdir(bus.c_str(), 0700);
        ::setenv("TREVALK_BLE_DIR", bus.c_str(), 1);
        std::vector<std::string> arguments = {"--bus-dir",     bus,
                                              "--address",     address,
                                              "--name",        kName,
                                              "--session-key", kSessionKey,
                                              "--key-file",    mRoot.path() + "/token.key"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        mSimulator = std::make_unique<ChildProcess>(ChildProcess::exec(TREVALK_TOKEN_SIM, arguments));
        // The simulator has to create its socket before the peripheral is made on it.
        if (!waitForFile(bus + "/" + address + "/att.sock"))
            throw std::runtime_error("the simulator did not enter range");
        mPeripheral = std::make_unique<Vantix::WQTokenPeripheralImpl>(BleTest::tokenServicePath(address));
        mPeripheral->setName(kName);
        mPeripheral->setConnected(true);
        Vantix::WQTokenManager& manager = Vantix::WQTokenManager::instance();
        // The delegate is installed only around token creation, so its callbacks answer during
        // setup and it is released right after.
        manager.setDelegate(&mDelegate);
        mToken = manager.createTokenByPeripheral(*mPeripheral);
        manager.releaseDelegate(&mDelegate);
        if (!mToken)
            throw std::runtime_error("no token could be set up");
        Bytes atr;
        // The token is powered on once here, before any transmit; the ATR is discarded.
        mToken->powerOn(atr);
    }

    BleTest::TempDirectory mRoot;
    KeyDelegate mDelegate;
    std::unique_ptr<ChildProcess> mSimulator;
    std::unique_ptr<Vantix::WQTokenPeripheralImpl> mPeripheral;
    std::unique_ptr<Vantix::IWQToken> mToken;
};

// Turns total CPU differences into per-iteration values: 120000 µs of client CPU over 1000
// iterations gives 120 µs.
void reportCpu(benchmark::State& state, double clientBefore, double peerBefore, double peerAfter)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["client_cpu_us"] = (trevalk::Bench::ownCpuMicroseconds() - clientBefore) / iterations;
    state.counters["peer_cpu_us"] = (peerAfter - peerBefore) / iterations;
}

void roundTrips(benchmark::State& state, SimulatorLink& (*makeLink)())
{
    SimulatorLink* link = nullptr;
    try
    {
        // Setup failures such as a missing element or a simulator that never appears become a
        // skipped benchmark instead of an abort.
        link = &makeLink();
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
        return;
    }
    // range(0) is the number of data bytes (5, 255 or 4096), and the command is the same for every
    // iteration.
    const Bytes command = commandWithData(static_cast<std::size_t>(state.range(0)));
    Bytes response;
    // Both CPU baselines are read after setup, so link creation is not charged to the round trips.
    const double client = trevalk::Bench::ownCpuMicroseconds();
    const double peer = link->simulator().cpuMicroseconds();
    for (auto _ : state)
    {
        link->token().transmit(command, response);
        benchmark::DoNotOptimize(response);
    }
    reportCpu(state, client, peer, link->simulator().cpuMicroseconds());
}

void ApduRoundTrip_TokenLibrary(benchmark::State& state)
{
    roundTrips(state, &SimulatorLink::instance);
}
// UseRealTime and MinTime(1.0) produce the run names ending in "/min_time:1.000/real_time" that
// kRatios registers.
BENCHMARK(ApduRoundTrip_TokenLibrary)->Arg(5)->Arg(255)->Arg(4096)->UseRealTime()->MinTime(1.0);

/// The same with vicc as the token's secure element (its peer CPU time is the
/// simulator's alone, not vicc's).
void ApduRoundTrip_TokenLibraryVicc(benchmark::State& state)
{
    roundTrips(state, &SimulatorLink::withVicc);
}
BENCHMARK(ApduRoundTrip_TokenLibraryVicc)->Arg(5)->Arg(255)->Arg(4096)->UseRealTime()->MinTime(1.0);

// Keeps sending until every byte is out. MSG_NOSIGNAL turns a write to a closed peer into an error
// return instead of SIGPIPE; returns false on zero or an error.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0)
    {
        // recv returns 0 once the other end is closed; that yields false and ends answerRequests.
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

/// The peer of the bare round trip: reads a length-prefixed request, answers
/// with a length-prefixed status word.
void answerRequests(int fd)
{
    std::vector<std::uint8_t> request;
    for (;;)
    {
        std::uint8_t header[4];
        if (!receiveAll(fd, header, sizeof header))
            return;
        // The length prefix is four bytes, little-endian.
        const std::size_t size =
            header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::size_t>(header[3]) << 24);
        request.resize(size);
        if (!receiveAll(fd, request.data(), size))
            return;
        // A two-byte length followed by the status word 90 00, six bytes in all.
        const std::uint8_t answer[] = {2, 0, 0, 0, 0x90, 0x00};
        if (!sendAll(fd, answer, sizeof answer))
            return;
    }
}

void ApduRoundTrip_BareSocket(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    const Bytes apdu = commandWithData(static_cast<std::size_t>(state.range(0)));
    // Only the low two prefix bytes are filled. A 4096-byte APDU is 4103 = 0x1007 bytes, giving
    // the prefix 07 10 00 00.
    Bytes request = {static_cast<std::uint8_t>(apdu.size()), static_cast<std::uint8_t>(apdu.size() >> 8), 0,
                     0};
    request.insert(request.end(), apdu.begin(), apdu.end());
    {
        // Each side closes the other's end, so closing fds[0] below leaves the child reading
        // end-of-stream and returning.
        ChildProcess peer = ChildProcess::fork(
            [&]
            {
                ::close(fds[0]);
                answerRequests(fds[1]);
            });
        ::close(fds[1]);
        std::uint8_t answer[6];
        const double client = trevalk::Bench::ownCpuMicroseconds();
        const double peerBefore = peer.cpuMicroseconds();
        for (auto _ : state)
        {
            if (!sendAll(fds[0], request.data(), request.size()) ||
                !receiveAll(fds[0], answer, sizeof answer))
            {
                state.SkipWithError("the peer went away");
                break;
            }
        }
        reportCpu(state, client, peerBefore, peer.cpuMicroseconds());
        ::close(fds[0]);
    }
}
BENCHMARK(ApduRoundTrip_BareSocket)->Arg(5)->Arg(255)->Arg(4096)->UseRealTime()->MinTime(1.0);

// Runs during static initialisation. For each size it registers the real time, the client CPU and
// the peer CPU of the token library against the bare socket; the second-element variant gets no
// ratio.
const bool kRatios = []
{
    for (const char* size : {"5", "255", "4096"})
    {
        const std::string subject =
            std::string("ApduRoundTrip_TokenLibrary/") + size + "/min_time:1.000/real_time";
        const std::string baseline =
            std::string("ApduRoundTrip_BareSocket/") + size + "/min_time:1.000/real_time";
        addRatio(subject, baseline, "real");
        addRatio(subject, baseline, "client_cpu_us");
        addRatio(subject, baseline, "peer_cpu_us");
    }
    // client_cpu_us is a counter, so the limit of 60 is compared as microseconds unchanged.
    addLimit("ApduRoundTrip_TokenLibrary/5/min_time:1.000/real_time", "client_cpu_us", 60,
             "client CPU per short APDU, token library");
    return true;
}();

} // namespace
