// Test seam of the BLE stand-in: a step of the test's own that a device
// handle runs at events of its link, where the handle's own work could fail
// or another thread could come in between.
#pragma once

namespace trevalk
{
namespace platform
{
namespace ble
{

enum class LinkEvent
{
    /// Before each read of a link by a receive thread (its own loop, a
    /// request made inside a callback, a new link's set-up), with no lock
    /// held. The step may throw, standing for the thread's own work failing
    /// (memory running out).
    Read,
    /// On the receive thread, once a connection attempt's socket has
    /// connected and before the handle enters it as its link, with no lock
    /// held. The step may wait (for a bounded time).
    Connected,
    /// On the thread of a request made outside a callback, after the
    /// request went out and before the handle notes it, with no lock held.
    /// The step may wait (for a bounded time).
    RequestSent,
    /// On the thread of a call that waits for a link, each time its wait
    /// wakes and before it looks at the link again, with no lock held. The
    /// step may wait (for a bounded time).
    WaiterWoken,
    /// After the handle gave a link up, with its state locked. The step must
    /// neither throw nor wait nor call the BLE stand-in.
    LinkGivenUp
};

/// A step run at a link event; see LinkEvent for what it may do.
typedef void (*LinkStep)(LinkEvent event);

/// Runs step at every link event of every device handle; null runs nothing.
/// Returns the previous step. Any thread.
LinkStep setLinkStep(LinkStep step);

} // namespace ble
} // namespace platform
} // namespace trevalk
