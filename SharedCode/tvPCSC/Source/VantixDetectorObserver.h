// The driver's observer of the token detector.
#pragma once

#include "VantixDetector.h"

#include <trevalk/Logger.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// Keeps ActiveReaderConfig in step with the detector's reports and wakes the
/// parked presence request that a report answers. Called on the detector's
/// callback threads; two reports may run at once and take effect in the
/// order in which they take pendingRequestsLock. The reader itself is not
/// touched: the next power request powers or drops the card.
class VantixDetectorObserver : public Smartcard::VantixDetector::Observer
{
public:
    VantixDetectorObserver();
    ~VantixDetectorObserver() override;

    /// Sets the holder to a new configuration (flag byte 1) and completes a
    /// parked is-present request with S_OK and 0 bytes. Raises nothing of its
    /// own (a failed allocation propagates).
    void handleNewToken() override;
    /// Empties the holder and completes a parked is-absent request with S_OK
    /// and 0 bytes.
    void handleRemovedToken() override;

private:
    Logger mLogger;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
