// Test helper: what a ThreadSanitizer build of the tests allows for.
#pragma once

#include "WaitFor.h"

#include <unistd.h>

#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define TREVALK_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TREVALK_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef TREVALK_TEST_THREAD_SANITIZER
#define TREVALK_TEST_THREAD_SANITIZER 0
#endif

namespace trevalk
{
namespace test
{

/// True in a build with ThreadSanitizer (-fsanitize=thread).
constexpr bool kThreadSanitizer = TREVALK_TEST_THREAD_SANITIZER != 0;

/// Why the tests that load our libraries into pcscd skip under ThreadSanitizer.
constexpr const char* kPcscdCannotLoadThreadSanitizer =
    "pcscd cannot load a ThreadSanitizer build of our libraries: libtsan does not fit in its static TLS "
    "block";

/// ThreadSanitizer runs a thread of its own, started with the process's first
/// other thread. Called before a test counts the process's threads, it starts
/// that thread, so that the count is the same before and after the code under
/// test. It returns once the thread it started has left /proc/self/task,
/// which a joined thread leaves a moment after its join returns.
inline void startSanitizerThread()
{
    if (!kThreadSanitizer)
        return;
    pid_t started = 0;
    std::thread([&started] { started = ::gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(started);
    waitFor([&entry] { return ::access(entry.c_str(), F_OK) != 0; });
}

} // namespace test
} // namespace trevalk
