// The driver's active-token holder.
#pragma once

#include "VantixReaderConfig.h"

#include <Poco/SharedPtr.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// The reader configuration of the token that the detector last reported
/// connected; empty while none is ready. One process-wide holder, empty when
/// the driver is loaded. Each operation runs under the holder's own mutex,
/// which is held only inside it; callers that decide on presence take
/// pendingRequestsLock first. Any thread.
class ActiveReaderConfig
{
public:
    /// A copy of the pointer: it keeps the configuration alive even if the
    /// holder is reset meanwhile.
    static Poco::SharedPtr<Smartcard::VantixReaderConfig> get();
    static bool isSet();
    /// Stores config; the previous one goes when its last holder lets go.
    static void set(const Poco::SharedPtr<Smartcard::VantixReaderConfig>& config);
    /// Empties the holder.
    static void reset();

    ActiveReaderConfig() = delete;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
