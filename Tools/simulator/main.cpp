// trevalk-token-sim: a simulated token on the BLE bus, for trying the system by hand.
//
//   trevalk-token-sim [--bus-dir DIR] [--address HEX12] [--name NAME]
//                     [--session-key TEXT] [--key-file PATH] [--vicc] [--trace]
//
// The token shows its session key on the console, as the real token shows it
// on its screen (--session-key sets it; six random digits by default), keeps
// the link key it confirmed in --key-file, and hands APDUs to its built-in card
// or, with --vicc, to Debian's vicc card emulator. It prints what the host does
// (connections and subscriptions; with --trace also every command it takes) and
// takes commands on standard input,
// one per line:
//   notify HEX        send HEX as a notification
//   leave | enter     leave or re-enter range
//   silent on|off     swallow notifications
//   drop N            drop the next N notifications
//   leave-on-write N  leave range on the Nth write from now (0 cancels)
//   ack on|off        acknowledge writes or not
//   status            show range, connections and subscription
//   key               show the session key again
//   quit              end
// SIGUSR1 leaves range and SIGUSR2 re-enters it; SIGINT and SIGTERM end the
// program, vicc and its temporary folder with it. Without a terminal (standard input at its end) it runs
// until a signal.
#include "SimulatedToken.h"
#include "TokenPeripheral.h"
#include "ViccProcess.h"
#include "VpcdBridge.h"
#include "sim/BusDirectory.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

using trevalk::Simulator::Bytes;
using trevalk::Simulator::SimulatedToken;
using trevalk::Simulator::TokenPeripheral;

namespace
{
std::mutex gOutput;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(gOutput);
    std::cout << line << std::endl;
}

bool parseHex(const std::string& text, Bytes& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

void usage()
{
    std::cerr << "usage: trevalk-token-sim [--bus-dir DIR] [--address HEX12] [--name NAME]\n"
                 "                         [--session-key TEXT] [--key-file PATH] [--vicc] [--trace]"
              << std::endl;
}

void status(TokenPeripheral& token)
{
    std::ostringstream line;
    line << "status " << (token.inRange() ? "in-range" : "out-of-range") << " connections "
         << token.connectionCount() << (token.isSubscribed() ? " subscribed" : " not-subscribed");
    say(line.str());
}

void showKey(SimulatedToken& simulated)
{
    say("session key: " + simulated.firmware().displayedKey());
}

bool command(SimulatedToken& simulated, const std::string& line)
{
    std::istringstream in(line);
    std::string word, argument;
    in >> word >> argument;
    if (word.empty())
        return true;
    if (word == "quit")
        return false;
    TokenPeripheral& token = simulated.peripheral();
    if (word == "key")
    {
        showKey(simulated);
        return true;
    }
    if (word == "notify")
    {
        Bytes value;
        if (!parseHex(argument, value))
            say("error: notify needs an even number of hex digits");
        else
            say(token.notify(value) ? "notified" : "not notified");
    }
    else if (word == "leave")
        token.leaveRange();
    else if (word == "enter")
        token.enterRange();
    else if (word == "silent")
        token.setSilent(argument == "on");
    else if (word == "drop")
        token.dropNotifications(static_cast<unsigned>(std::stoul(argument.empty() ? "1" : argument)));
    else if (word == "leave-on-write")
        token.leaveRangeOnWrite(static_cast<unsigned>(std::stoul(argument.empty() ? "1" : argument)));
    else if (word == "ack")
        token.setAcknowledgeWrites(argument != "off");
    else if (word == "status")
        ;
    else
    {
        say("error: unknown command " + word);
        return true;
    }
    status(token);
    return true;
}

// What the command line asks for.
struct ProgramOptions
{
    std::string busDirectory = trevalk::Simulator::defaultBusDirectory();
    std::string address = TokenPeripheral::kDefaultAddress;
    std::string name = TokenPeripheral::kDefaultName;
    trevalk::Simulator::TokenSettings settings;
    bool useVicc = false;
    bool traceCommands = false;
};

/// False (after the usage line) for an unknown option or a missing value.
bool parseOptions(int argc, char** argv, ProgramOptions& options)
{
    const std::map<std::string, std::string*> valued = {
        {"--bus-dir", &options.busDirectory},
        {"--address", &options.address},
        {"--name", &options.name},
        {"--session-key", &options.settings.displayedKey},
        {"--key-file", &options.settings.keyFile},
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--vicc")
        {
            options.useVicc = true;
            continue;
        }
        if (option == "--trace")
        {
            options.traceCommands = true;
            continue;
        }
        const auto target = valued.find(option);
        if (target == valued.end() || i + 1 >= argc)
        {
            usage();
            return false;
        }
        *target->second = argv[++i];
    }
    return true;
}

/// The signals that signalLoop takes, blocked in the calling thread and so in
/// every thread it starts afterwards.
sigset_t blockProgramSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

/// Takes the signals with sigwait: SIGUSR1 leaves range, SIGUSR2 re-enters;
/// any other ends the program (socket off the bus, vicc ended), unless done
/// is set, which is how main wakes this thread to return.
void signalLoop(const sigset_t& signals, TokenPeripheral& token,
                std::unique_ptr<trevalk::Simulator::ViccProcess>& vicc, std::mutex& doneLock,
                const bool& done)
{
    for (;;)
    {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            continue;
        if (received == SIGUSR1)
        {
            token.leaveRange();
            status(token);
            continue;
        }
        if (received == SIGUSR2)
        {
            try
            {
                token.enterRange();
            }
            catch (const std::exception& e)
            {
                say(std::string("error: ") + e.what());
            }
            status(token);
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(doneLock);
            if (done)
                return;
        }
        token.leaveRange();
        vicc.reset();
        say("ended");
        std::_Exit(0);
    }
}

/// Runs the commands of standard input; true when it reached its end (no
/// terminal), false after "quit".
bool commandLoop(SimulatedToken& simulated)
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        try
        {
            if (!command(simulated, line))
                return false;
        }
        catch (const std::exception& e)
        {
            say(std::string("error: ") + e.what());
        }
    }
    return std::cin.eof();
}

/// Starts vicc and the bridge to it; throws when vicc does not connect.
std::shared_ptr<trevalk::Simulator::SecureElement>
startVicc(std::unique_ptr<trevalk::Simulator::VpcdBridge>& bridge,
          std::unique_ptr<trevalk::Simulator::ViccProcess>& vicc)
{
    bridge = std::make_unique<trevalk::Simulator::VpcdBridge>();
    vicc = std::make_unique<trevalk::Simulator::ViccProcess>(bridge->port());
    if (!bridge->waitForCard(std::chrono::seconds(20)))
        throw std::runtime_error("vicc did not connect");
    say("secure element: vicc on port " + std::to_string(bridge->port()));
    return std::shared_ptr<trevalk::Simulator::SecureElement>(bridge.get(), [](auto*) {});
}
} // namespace

int main(int argc, char** argv)
{
    ProgramOptions program;
    if (!parseOptions(argc, argv, program))
        return 2;
    const sigset_t signals = blockProgramSignals();
    try
    {
        std::unique_ptr<trevalk::Simulator::VpcdBridge> bridge;
        std::unique_ptr<trevalk::Simulator::ViccProcess> vicc;
        SimulatedToken::Options options;
        options.busDirectory = program.busDirectory;
        options.address = program.address;
        program.settings.bleName = program.name;
        options.settings = program.settings;
        if (program.useVicc)
            options.secureElement = startVicc(bridge, vicc);
        SimulatedToken simulated(options);
        simulated.setTrace(say);
        simulated.setTraceCommands(program.traceCommands);
        TokenPeripheral& token = simulated.peripheral();
        token.start();
        say("token " + token.name() + " at " + token.folder());
        showKey(simulated);

        std::mutex doneLock;
        bool done = false;
        std::thread signalThread([&] { signalLoop(signals, token, vicc, doneLock, done); });
        if (commandLoop(simulated))
        {
            // No more commands: keep serving until a signal ends the program.
            for (;;)
                pause();
        }
        {
            std::lock_guard<std::mutex> guard(doneLock);
            done = true;
        }
        pthread_kill(signalThread.native_handle(), SIGTERM);
        signalThread.join();
        token.leaveRange();
    }
    catch (const std::exception& e)
    {
        std::cerr << "trevalk-token-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
