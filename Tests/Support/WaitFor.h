// Test helper: a bounded wait for a condition, the one way tests wait for
// something to happen (never a fixed sleep).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace trevalk
{
namespace test
{

/// Polls condition every millisecond until it holds or timeout passes; true
/// when it held. The condition is tested once more at the deadline, so a
/// condition that holds by then is never reported as missed.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test
} // namespace trevalk
