// Test helper: a step of a platform test seam, put in place for a scope.
#pragma once

#include <utility>

namespace trevalk
{
namespace test
{

/// Puts a step in place through the seam's setter (Set, which returns the
/// step it replaces) while it lives, and puts the replaced step back when it
/// goes.
template <class Step, Step (*Set)(Step)> class StepInPlace
{
public:
    explicit StepInPlace(Step step) : mPrevious(Set(std::move(step))) {}
    ~StepInPlace() { Set(mPrevious); }
    StepInPlace(const StepInPlace&) = delete;
    StepInPlace& operator=(const StepInPlace&) = delete;

private:
    const Step mPrevious;
};

} // namespace test
} // namespace trevalk
