// A whole simulated token: its GATT peripheral on the bus, its firmware and
// its secure element, wired together.
// The peer's own code: its trace lines write their hex apart from the system's helpers.
#pragma once

#include "SecureElement.h"
#include "TokenBehaviour.h"
#include "TokenFirmware.h"
#include "TokenPeripheral.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevalk
{
namespace Simulator
{

class SimulatedToken
{
public:
    struct Options
    {
        std::string busDirectory;
        std::string address = "D1E2F3A4B5C6";
        /// settings.bleName is also the peripheral's name on the bus.
        TokenSettings settings;
        /// Null: the built-in card.
        std::shared_ptr<SecureElement> secureElement;
    };

    /// Nothing appears on the bus until start.
    explicit SimulatedToken(Options options);
    ~SimulatedToken();
    SimulatedToken(const SimulatedToken&) = delete;
    SimulatedToken& operator=(const SimulatedToken&) = delete;

    /// Creates the device folder and enters range. Throws std::system_error.
    void start();

    TokenPeripheral& peripheral() { return mPeripheral; }
    TokenFirmware& firmware() { return *mFirmware; }
    SecureElement& secureElement() { return *mSecureElement; }

    /// Receives one line for each connection change and each command the
    /// token takes ("command 0x45 encrypted"), on the token's thread.
    void setTrace(std::function<void(const std::string&)> trace);
    /// Whether the trace receives a line per command (on by default); off, a
    /// command costs the token no trace work at all.
    void setTraceCommands(bool on);

    /// The token leaves range when it receives a command with this code,
    /// before it answers (nothing: no longer).
    void leaveRangeOnCommand(std::optional<std::uint8_t> code);
    /// The next command with this code is swallowed: the token leaves range
    /// before it answers and is back after away (on the token's thread, which
    /// answers nothing meanwhile). Later commands are answered as usual.
    void dropOutOnNextCommand(std::uint8_t code, std::chrono::milliseconds away);

private:
    class Link;

    std::shared_ptr<SecureElement> mSecureElement;
    std::shared_ptr<TokenFirmware> mFirmware;
    std::shared_ptr<Link> mLink;
    TokenPeripheral mPeripheral;
};

} // namespace Simulator
} // namespace trevalk
