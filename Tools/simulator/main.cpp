// trevalk-token-sim: a simulated token on the BLE bus, for trying the system by hand.
//
//   trevalk-token-sim [--bus-dir DIR] [--address HEX12] [--name NAME]
//
// Prints what the host does (connections, subscriptions, written values in hex)
// and takes commands on standard input, one per line:
//   notify HEX        send HEX as a notification
//   leave | enter     leave or re-enter range
//   silent on|off     swallow notifications
//   drop N            drop the next N notifications
//   leave-on-write N  leave range on the Nth write from now (0 cancels)
//   ack on|off        acknowledge writes or not
//   status            show range, connections and subscription
//   quit              end
// SIGUSR1 leaves range and SIGUSR2 re-enters it; SIGINT and SIGTERM end the
// program. Without a terminal (standard input at its end) it runs until a signal.
#include "sim/BusDirectory.h"
#include "sim/TokenPeripheral.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using trevalk::Simulator::Bytes;
using trevalk::Simulator::TokenBehaviour;
using trevalk::Simulator::TokenPeripheral;

namespace
{
std::mutex gOutput;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(gOutput);
    std::cout << line << std::endl;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char pair[4];
    for (std::uint8_t b : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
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

/// Shows the host's traffic; the token's command handling is not part of this program yet.
class ConsoleBehaviour : public TokenBehaviour
{
public:
    void onWrite(TokenPeripheral&, const Bytes& value) override { say("write " + hex(value)); }
    void onConnected(TokenPeripheral&) override { say("connected"); }
    void onDisconnected(TokenPeripheral&) override { say("disconnected"); }
    void onSubscriptionChanged(TokenPeripheral&, bool subscribed) override
    {
        say(subscribed ? "subscribed" : "unsubscribed");
    }
};

void usage()
{
    std::cerr << "usage: trevalk-token-sim [--bus-dir DIR] [--address HEX12] [--name NAME]" << std::endl;
}

void status(TokenPeripheral& token)
{
    std::ostringstream line;
    line << "status " << (token.inRange() ? "in-range" : "out-of-range") << " connections "
         << token.connectionCount() << (token.isSubscribed() ? " subscribed" : " not-subscribed");
    say(line.str());
}

bool command(TokenPeripheral& token, const std::string& line)
{
    std::istringstream in(line);
    std::string word, argument;
    in >> word >> argument;
    if (word.empty())
        return true;
    if (word == "quit")
        return false;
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
} // namespace

int main(int argc, char** argv)
{
    std::string busDirectory = trevalk::Simulator::defaultBusDirectory();
    std::string address = TokenPeripheral::kDefaultAddress;
    std::string name = TokenPeripheral::kDefaultName;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
        {
            usage();
            return 2;
        }
        if (option == "--bus-dir")
            busDirectory = argv[++i];
        else if (option == "--address")
            address = argv[++i];
        else if (option == "--name")
            name = argv[++i];
        else
        {
            usage();
            return 2;
        }
    }

    // The signals are taken by one thread with sigwait; every other thread,
    // started after this, has them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try
    {
        TokenPeripheral token(busDirectory, address, name);
        token.setBehaviour(std::make_shared<ConsoleBehaviour>());
        token.start();
        say("token " + token.name() + " at " + token.folder());

        std::mutex doneLock;
        bool done = false;
        std::thread signalThread([&] {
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
                        return; // woken by main to end
                }
                // Ended from outside: take the socket off the bus before going.
                token.leaveRange();
                say("ended");
                std::_Exit(0);
            }
        });

        std::string line;
        while (std::getline(std::cin, line))
        {
            try
            {
                if (!command(token, line))
                    break;
            }
            catch (const std::exception& e)
            {
                say(std::string("error: ") + e.what());
            }
        }
        if (std::cin.eof())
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
