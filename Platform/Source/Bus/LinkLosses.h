// The losses of BLE links that this process saw, kept until enumeration has
// reported them. A peripheral that leaves range and is back a moment later
// leaves nothing in its device folder for the next look to find, while a
// command sent over the lost link waits for an answer that will never come.
// The link (Bluetooth/BleLink.cpp) records each loss of a link that was in
// use; the node status of enumeration (Setup/SetupApi.cpp) reports the
// device disconnected once for it, so that the scan that polls the node
// status hears of every loss, however short.
#pragma once

#include <string>

namespace trevalk
{
namespace platform
{
namespace bus
{

/// Records that a link of this process to the device (address: twelve
/// upper-case hex digits) was lost while it was in use. Any thread.
void noteLinkLost(const std::string& address);
/// Whether a loss of the device's link was recorded and not yet taken.
bool linkLossNoted(const std::string& address);
/// As linkLossNoted, and forgets the loss: the next call answers false until
/// another loss is recorded.
bool takeLinkLoss(const std::string& address);

} // namespace bus
} // namespace platform
} // namespace trevalk
