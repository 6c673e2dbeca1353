// Test seam of the SetupAPI stand-in: a step of the test's own that the calls
// run at the places where they allocate, so that a test can have memory run
// out there.
#pragma once

namespace trevalk
{
namespace platform
{
namespace setup
{

enum class SetupAllocation
{
    /// SetupDiGetClassDevsA, before it lists the devices and services of the
    /// bus (reading the device folders' files) for the new set.
    DeviceList,
    /// SetupDiGetClassDevsA, before it makes the new set.
    NewSet,
    /// SetupDiGetClassDevsA, with the set made, before it enters it among the
    /// open sets (with their lock held).
    OpenSets,
    /// SetupDiGetDevicePropertyW, before it makes the property's value (for
    /// the node status, before the reading takes a recorded link loss).
    PropertyValue
};

/// A step run at an allocation point. It may throw std::bad_alloc, standing
/// for that allocation failing; it must not call the SetupAPI stand-in.
typedef void (*AllocationStep)(SetupAllocation point);

/// Runs step at every allocation point of every SetupAPI call; null runs
/// nothing. Returns the previous step. Any thread.
AllocationStep setAllocationStep(AllocationStep step);

} // namespace setup
} // namespace platform
} // namespace trevalk
