// The session-key handshake: opens the encrypting socket, offers the stored
// link key in a secure session and, when the token refuses it, switches to a
// new key that an encrypted set-time command confirms.
#pragma once

#include "wq/WQTokenProtocol.h"
#include "wq/device/IWQTokenBuilder.h"
#include <trevalk/Logger.h>

#include <ctime>
#include <memory>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class WQTokenPeripheralImpl;

/// The local wall-clock time the token's clock is set to: t plus the offset of
/// local standard time from UTC, in seconds since 1970.
std::int64_t tokenClockTime(std::time_t t);

namespace Encrypt
{

/// Used once, on the detector's service thread, for one createToken. Key texts
/// are never logged.
class WQTokenBuilderWithSK : public IWQTokenBuilder
{
public:
    /// Neither is owned; delegate may be null.
    WQTokenBuilderWithSK(WQTokenPeripheralImpl* peripheral, WQTokenManagerDelegate* delegate);
    ~WQTokenBuilderWithSK() override;

    /// Failures of the token commands and of the cipher give null (and are
    /// logged); only an exception of the delegate's willLoadSK or willSyncSK
    /// passes to the caller.
    std::unique_ptr<IWQToken> createToken() override;

private:
    Logger mLogger;
    WQTokenPeripheralImpl* mPeripheral;
    WQTokenManagerDelegate* mDelegate;

    /// The steps of createToken; null for every failure.
    std::unique_ptr<IWQToken> handshake();
};

} // namespace Encrypt
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
