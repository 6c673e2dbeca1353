// Test seam of the pipe stand-in: a step of the test's own that a pipe end
// runs where another thread could come in between two of its looks at the
// connection or its socket.
#pragma once

namespace trevalk
{
namespace platform
{
namespace pipe
{

enum class PipeEvent
{
    /// In a look at what became of the bytes sent on a connection (a pending
    /// write whose bytes are all sent, a flush): between its look for the
    /// peer's hang-up and its look at the bytes that the peer has not read,
    /// with the end's lock held. The step may call the stand-in for the
    /// other end of the connection (never for this end) and may wait (for a
    /// bounded time).
    DeliveryLooks,
    /// On the thread of a pending operation, after it took its socket and let
    /// go of the end's lock, and before it polls that socket. The step may
    /// wait (for a bounded time); it must not call the stand-in for this end.
    OperationPolls
};

/// A step run at a pipe event; see PipeEvent for what it may do.
typedef void (*PipeStep)(PipeEvent event);

/// Runs step at every pipe event of every pipe end; null runs nothing.
/// Returns the previous step. Any thread.
PipeStep setPipeStep(PipeStep step);

} // namespace pipe
} // namespace platform
} // namespace trevalk
