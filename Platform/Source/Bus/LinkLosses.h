// The losses of BLE links that this process saw, kept until enumeration has
// reported them. A peripheral that leaves range and is back a moment later
// leaves nothing in its device folder for the next look to find, while a
// command sent over the lost link waits for an answer that will never come.
// The link (Bluetooth/BleLink.cpp) records each loss of a link that carried a
// caller's request; the node status of enumeration (Setup/SetupApi.cpp)
// reports the device disconnected once for it, so that the scan that polls
// the node status hears of every such loss, however short.
//
// Each request of a caller that goes out on a link of a device takes the
// next tick of the device's clock just before it is sent, and a loss is
// recorded with the tick of the latest request that its link carried. A
// reading of the node status that finds the device out of range reports the
// device disconnected after every request that took a tick before the end of
// its look, and so ends the wait of each of their commands: it reads the
// clock once it has looked, and the losses whose latest request had a tick up
// to that one are retired. One that a handle notices only later (its receive
// thread was busy, or a request met the dead link) is not reported a second
// time, on a link that came up since and is fine. A request that takes its
// tick after such a reading is news again: that link's loss is recorded.
// Each lost link is recorded at most once (Bluetooth/BleLink.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trevalk
{
namespace platform
{
namespace bus
{

/// The links of one device in this process. Made once per address and kept
/// for the process's life; its calls take a lock, allocate nothing and
/// throw nothing, so that a receive thread records a loss whatever the
/// state of the heap. Any thread.
class LinkRecord
{
public:
    /// A caller's request is about to go out on a link of the device: its
    /// tick, later than every tick before.
    std::uint64_t tick() noexcept;
    /// A link is lost whose latest request had this tick. Not recorded when
    /// enumeration read the device out of range after that tick was taken;
    /// returns whether it was recorded.
    bool linkLost(std::uint64_t latestRequest) noexcept;

    /// The latest tick so far; 0 before the first event.
    std::uint64_t now() const noexcept;
    /// Whether a loss is recorded and not yet taken.
    bool lossNoted() const noexcept;
    /// As lossNoted, and forgets the loss.
    bool takeLoss() noexcept;
    /// The device read out of range, and now() then gave through: the
    /// losses of links whose latest request had a tick up to that one are
    /// reported by that reading; forgets them and records none of them from
    /// now on.
    void retire(std::uint64_t through) noexcept;

private:
    mutable std::mutex mLock;
    std::uint64_t mClock = 0;
    std::uint64_t mRetiredThrough = 0;
    std::uint64_t mNewestLoss = 0; ///< 0: no loss recorded
};

/// The device's record (address: twelve upper-case hex digits), made on
/// first use. std::bad_alloc when it cannot be made.
std::shared_ptr<LinkRecord> linkRecord(const std::string& address);
/// The device's record if one was made; null otherwise (no link of this
/// process ever came up to it, so none was lost). Throws nothing.
std::shared_ptr<LinkRecord> existingLinkRecord(const std::string& address) noexcept;

} // namespace bus
} // namespace platform
} // namespace trevalk
