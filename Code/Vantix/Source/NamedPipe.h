// One end of the named pipe between the reader driver and the tray program.
#pragma once

#include "Foundation/Byte.h"
#include "Foundation/Serializable.h"
#include <trevalk/Logger.h>

#include "windows.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace trevalk
{

/// Opens the pipe as a server (an instance of its own that waits for a
/// client) or as a client (an existing instance), and writes and reads raw
/// bytes. Both ends are overlapped: every wait for a client or for data lasts
/// at most 250 ms, and a write waits for its reader at most
/// kWriteCompletionSeconds. No lock: one thread at a time uses an object.
/// Errors are thrown with the bare message after a debug line naming the class.
class NamedPipe
{
public:
    /// The two sides; a deliverable always uses one of them.
    enum Mode : std::int32_t
    {
        SERVER_MODE = 0,
        CLIENT_MODE = 1
    };

    /// Stores mode and name and opens (init). A failed open raises nothing:
    /// the first transmit or receive retries it. InvalidParameterException
    /// "invalid pipe mode" for a mode other than 0 and 1.
    NamedPipe(const std::string& pipeName, std::int32_t mode);
    /// Closes the handle.
    virtual ~NamedPipe();

    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    /// How long a write may wait for the peer to read its bytes, from its
    /// start (or the start of the writes that it belongs to).
    static constexpr int kWriteCompletionSeconds = 5;

    /// transmit(data, now, never stopped).
    virtual void transmit(std::string data);
    virtual void transmit(Byte value);
    virtual void transmit(const Serializable& message);
    /// Writes all bytes, then waits until the peer has read them.
    /// InvalidParameterException "data has zero length" for empty data,
    /// before anything else; IOException "named pipe not available" when no
    /// handle could be opened; IOException with the system's text when the
    /// write fails. A peer that does not read the bytes by
    /// kWriteCompletionSeconds after start: IOException "write to named pipe
    /// not complete within 5 seconds". stopped (may be empty: never) is asked
    /// at least every 250 ms while the write waits; once it says true,
    /// CanceledException "write to named pipe not complete: transmit
    /// stopped". After either, the bytes that the pipe took may still reach
    /// the peer: the caller gives up the connection.
    void transmit(std::string data, std::chrono::steady_clock::time_point start,
                  const std::function<bool()>& stopped);
    /// Reads at most size bytes: what one read delivers. TimeoutException
    /// "read from named pipe timeout" when nothing came within 250 ms (the
    /// bytes that come later go to the next receive).
    /// IOException "read from named pipe failed '" text "'" when the read
    /// fails, also when it fails after having waited (the peer closed its end).
    virtual std::string receive(std::size_t size);
    /// transmit(data), then receive(size).
    virtual std::string tranceive(std::string data, std::size_t size);
    virtual std::string tranceive(const Serializable& message, std::size_t size);

    /// Opens the handle for the mode (see the constructor).
    void init();
    /// Opens an existing instance (overlapped handle); the handle stays
    /// invalid when none is free.
    void initClientMode();
    /// Creates a new instance (overlapped handle) that only the local system
    /// account and the creating account may open (guests and anonymous
    /// logons denied, every other account refused); the handle stays invalid
    /// on failure.
    void initServerMode();
    /// Whether a handle is open (not whether a peer is connected).
    bool isConnected() const;
    /// Opens the handle if needed: up to 1000 attempts 5 ms apart (the test
    /// setting TREVALK_PIPE_OPEN_ATTEMPTS gives another count), then
    /// IOException "named pipe not available".
    void waitForPipe();
    /// Server: returns once a client is connected. TimeoutException "waiting
    /// for client connect timeout" after 250 ms without one; IOException
    /// "connect to named pipe failed '" text "'" when the connect fails,
    /// "waiting for client connect failed" when the wait itself fails.
    void waitForClient();
    /// Server: drops the client; the instance waits for the next one.
    void disconnectClient();

private:
    Logger logger;
    std::int32_t mode;
    std::string name;
    HANDLE handle;

    /// Waits for the pending write of overlapped (see transmit); throws
    /// unless it completed.
    void awaitWrite(OVERLAPPED& overlapped, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& stopped);
};

} // namespace trevalk
