// The token library's registry of discovered tokens, its peripherals and the
// delegate through which it reports discoveries and asks for session keys.
#pragma once

#include "wq/WQTokenProtocol.h"
#include <trevalk/Logger.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQToken;
class WQTokenPeripheralImpl;

/// One instance per process (instance()), never destroyed. scan, setToken and
/// setDelegate run on the detector's service thread; getToken on any thread.
class WQTokenManager
{
public:
    /// A discovered token (its interface lies with the token protocol, so
    /// that the socket and the handshake need not know the manager).
    using WQTokenPeripheral = Vantix::WQTokenPeripheral;
    /// What the manager reports and asks. Implemented by the detector task.
    using Delegate = WQTokenManagerDelegate;

    /// The manager, created on first use.
    static WQTokenManager& instance();

    /// Sets up a token for the peripheral: the session-key handshake, then the
    /// token's clock. Null when either fails (already logged); the caller owns
    /// the token. Only the delegate's exceptions pass.
    virtual std::unique_ptr<IWQToken> createTokenByPeripheral(WQTokenPeripheral& peripheral);
    /// Replaces the current token (null clears it); the previous one is
    /// released when its last user lets go, outside the token lock.
    virtual void setToken(std::unique_ptr<IWQToken> token);
    /// Releases the current token and every known peripheral (with their
    /// devices and threads), so that the next scan discovers each token anew.
    /// On the thread that ends the detector task, once no scan runs any more,
    /// and once nothing else holds the token: its link uses the peripheral.
    virtual void forget();
    /// The current token; empty when there is none.
    virtual std::shared_ptr<IWQToken> getToken();
    /// Stores the delegate (not owned; null for none).
    virtual void setDelegate(Delegate* delegate);
    /// Clears the delegate if it is this one (a delegate that goes away).
    virtual void releaseDelegate(Delegate* delegate);
    /// One pass over the Bluetooth LE devices: reports new, connected and
    /// disconnected token peripherals to the delegate. A known connected
    /// token whose device is no longer listed (by its name, or by its address
    /// where a name cannot be read) is reported disconnected, only by a pass
    /// that could tell every listed device by one of the two.
    virtual void scan();

    /// The address text of a hardware id: the part after its last "_", in
    /// upper case, with ":" after every second character ("AB:C" for "abc").
    static std::string macFromHardwareId(const std::string& hardwareId);

    WQTokenManager(const WQTokenManager&) = delete;
    WQTokenManager& operator=(const WQTokenManager&) = delete;

private:
    WQTokenManager();
    ~WQTokenManager();

    void handle(const std::shared_ptr<WQTokenPeripheralImpl>& found);
    /// Sets the peripheral's flag (with tellSockets its delegates hear
    /// didChangeState), then tells the delegate, if any, didConnected or
    /// didDisconnected. The flag is what marks the change as reported: when
    /// the delegate throws, the flag is put back, without telling the
    /// peripheral's delegates again, a disconnect is kept owed
    /// (WQTokenPeripheralImpl::disconnectOwed), and the exception passes, so
    /// that the next scan reports it again. A disconnect applied without a
    /// delegate is owed to nobody.
    void report(WQTokenPeripheralImpl& peripheral, bool connected, Delegate* delegate, bool tellSockets);
    std::shared_ptr<WQTokenPeripheralImpl> known(const std::string& name) const;

    Logger mLogger;
    // Set and released on the threads that start and end the detector task,
    // read on the detector's service thread.
    std::atomic<Delegate*> mDelegate;
    std::vector<std::shared_ptr<WQTokenPeripheralImpl>> mPeripherals;
    std::mutex mTokenLock;
    std::shared_ptr<IWQToken> mToken;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
