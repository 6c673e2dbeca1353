// Helpers of the fuzz targets: reading an input as a sequence of values,
// waiting for a socket with a deadline, and a finding that stops the run.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace trevalk
{
namespace Fuzz
{

using Bytes = std::vector<std::uint8_t>;

/// Takes values from the front of the fuzzer's input; past its end every
/// value is empty or zero.
class Input
{
public:
    Input(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPosition >= mSize; }
    std::uint8_t byte() { return empty() ? 0 : mData[mPosition++]; }
    std::uint16_t le16()
    {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    /// Up to count bytes.
    Bytes bytes(std::size_t count)
    {
        const std::size_t take = count < mSize - mPosition ? count : mSize - mPosition;
        Bytes out(mData + mPosition, mData + mPosition + take);
        mPosition += take;
        return out;
    }
    /// A record: one length byte, then that many bytes.
    Bytes record() { return bytes(byte()); }
    /// Everything not taken yet.
    Bytes rest() { return bytes(mSize - mPosition); }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPosition = 0;
};

/// A broken property: prints what and aborts, which libFuzzer reports as a
/// crash with the input that caused it.
[[noreturn]] inline void finding(const char* what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

/// Waits until fd has something to read (bytes, the end of the stream or an
/// error) or the deadline passes. A signal that interrupts the wait does not
/// end it (libFuzzer's watchdog alarm lands on any thread). Returns false when
/// the deadline passed or poll failed otherwise.
inline bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/// As above, for at most timeoutMs milliseconds from now.
inline bool waitReadable(int fd, int timeoutMs)
{
    return waitReadable(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

/// The parsers write one line per refused input to the standard error stream;
/// the fuzzers drop those lines (sanitizer reports do not go through it).
inline void quietStandardError()
{
    static const bool quiet = []
    {
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)quiet;
}

} // namespace Fuzz
} // namespace trevalk
