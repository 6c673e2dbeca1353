// Test seam of the BLE stand-in: a step of the test's own that every receive
// thread of a device handle runs at the top of each pass of its loop, where
// the thread's own work (reading and setting up links) would fail.
#pragma once

namespace trevalk
{
namespace platform
{
namespace ble
{

/// A step run on a receive thread; it may throw, standing for the thread's
/// own work failing (memory running out).
typedef void (*ReceivePassStep)();

/// Runs step on every receive thread at the start of each pass of its loop,
/// before the thread reads its link or connects; null runs nothing. The step
/// runs with the handle's state locked: it must not call the BLE stand-in.
/// Returns the previous step. Any thread.
ReceivePassStep setReceivePassStep(ReceivePassStep step);

} // namespace ble
} // namespace platform
} // namespace trevalk
