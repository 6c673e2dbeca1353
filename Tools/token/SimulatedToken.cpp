/*
 * Wires one simulated token together: the given secure element or a BuiltInCard, a TokenFirmware
 * using it, and a Link behaviour on the TokenPeripheral. Through the Link, host writes reach the
 * firmware and its answers go back as notifications. The Link also turns connection events and,
 * when enabled, each command the firmware saw into trace lines. The remaining calls install
 * firmware command hooks that make the peripheral leave range, either on every matching command or
 * once with a timed return.
 */
#include "SimulatedToken.h"

#include "BuiltInCard.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace trevalk
{
namespace Simulator
{

/// Hands what the host writes to the firmware and sends its answers as
/// notifications; runs on the peripheral's token thread.
class SimulatedToken::Link : public TokenBehaviour
{
public:
    explicit Link(std::shared_ptr<TokenFirmware> firmware) : mFirmware(std::move(firmware)) {}

    // With command tracing off or no trace set, this skips the seen-command bookkeeping. Otherwise
    // it reads the firmware's seen count before the write and traces every command seen since, for
    // example "command 0x45 encrypted" when keyText is non-empty. Trace lines come before the
    // answer's notifications.
    void onWrite(TokenPeripheral& token, const Bytes& value) override
    {
        if (!mTraceCommands.load() || !tracing())
        {
            for (const Bytes& chunk : mFirmware->onWrite(value))
                token.notify(chunk);
            return;
        }
        const std::uint64_t before = mFirmware->seenCount();
        const std::vector<Bytes> answer = mFirmware->onWrite(value);
        for (const SeenCommand& seen : mFirmware->seenCommandsSince(before))
        {
            // snprintf cuts the line short to fit the 64 bytes.
            char line[64];
            std::snprintf(line, sizeof line, "command 0x%02X %s", seen.code,
                          seen.keyText.empty() ? "in the clear" : "encrypted");
            trace(line);
        }
        for (const Bytes& chunk : answer)
            token.notify(chunk);
    }
    void onConnected(TokenPeripheral&) override { trace("connected"); }
    void onDisconnected(TokenPeripheral&) override
    {
        // The firmware hears of the disconnect before the trace line is written.
        mFirmware->onDisconnect();
        trace("disconnected");
    }
    void onSubscriptionChanged(TokenPeripheral&, bool subscribed) override
    {
        trace(subscribed ? "subscribed" : "unsubscribed");
    }

    void setTrace(std::function<void(const std::string&)> trace)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTrace = std::move(trace);
    }
    void setTraceCommands(bool on) { mTraceCommands.store(on); }

private:
    bool tracing()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<bool>(mTrace);
    }

    // Copies the callback under the lock and calls it outside, so a callback that calls setTrace
    // cannot deadlock on mMutex.
    void trace(const std::string& line)
    {
        std::function<void(const std::string&)> trace;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            trace = mTrace;
        }
        if (trace)
            trace(line);
    }

    std::shared_ptr<TokenFirmware> mFirmware;
    std::mutex mMutex;
    std::function<void(const std::string&)> mTrace;
    std::atomic<bool> mTraceCommands{true};
};

// Members start in their declaration order, and each initializer here uses the member before it,
// so reordering the declarations would hand the firmware or Link an empty pointer.
SimulatedToken::SimulatedToken(Options options)
    : mSecureElement(options.secureElement ? options.secureElement : std::make_shared<BuiltInCard>()),
      mFirmware(std::make_shared<TokenFirmware>(options.settings, mSecureElement)),
      mLink(std::make_shared<Link>(mFirmware)),
      mPeripheral(options.busDirectory, options.address, options.settings.bleName)
{
    // Set before start, so the very first bus event already reaches the Link.
    mPeripheral.setBehaviour(mLink);
}

SimulatedToken::~SimulatedToken()
{
    // The hooks hold a raw pointer to mPeripheral, which dies with this object while the shared
    // firmware may still exist.
    mFirmware->setCommandHook(nullptr);
}

void SimulatedToken::start()
{
    mPeripheral.start();
}

void SimulatedToken::setTrace(std::function<void(const std::string&)> trace)
{
    mLink->setTrace(std::move(trace));
}

void SimulatedToken::setTraceCommands(bool on)
{
    mLink->setTraceCommands(on);
}

// The hook returns true to pass other codes on, and for the wanted code leaves range and returns
// false.
void SimulatedToken::leaveRangeOnCommand(std::optional<std::uint8_t> code)
{
    if (!code)
    {
        mFirmware->setCommandHook(nullptr);
        return;
    }
    TokenPeripheral* peripheral = &mPeripheral;
    const std::uint8_t wanted = *code;
    mFirmware->setCommandHook(
        [peripheral, wanted](const SeenCommand& command)
        {
            if (command.code != wanted)
                return true;
            peripheral->leaveRange();
            return false;
        });
}

void SimulatedToken::dropOutOnNextCommand(std::uint8_t code, std::chrono::milliseconds away)
{
    TokenPeripheral* peripheral = &mPeripheral;
    // The flag is shared by every copy of the hook, and exchange lets exactly one matching command
    // through; later ones return true.
    auto pending = std::make_shared<std::atomic<bool>>(true);
    mFirmware->setCommandHook(
        [peripheral, code, away, pending](const SeenCommand& command)
        {
            if (command.code != code || !pending->exchange(false))
                return true;
            peripheral->leaveRange();
            // Sleeps on the thread that runs the hook, which per the header is the token's own
            // thread, so it answers nothing for away.
            std::this_thread::sleep_for(away);
            peripheral->enterRange();
            return false;
        });
}

} // namespace Simulator
} // namespace trevalk
