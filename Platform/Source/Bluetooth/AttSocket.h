// One link to a peripheral's attribute server: a connected Unix-domain stream
// socket carrying ATT PDUs in L2CAP basic frames ([length LE16][channel LE16][PDU]).
#pragma once

#include "AttProtocol.h"
#include "wintypes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace trevalk
{
namespace platform
{
namespace ble
{

class AttSocket
{
public:
    enum class ReadResult
    {
        Pdu,
        Closed,
        TimedOut
    };

    /// Waits up to the given milliseconds between two tries of a connection;
    /// false when the attempt is to end at once.
    typedef std::function<bool(int milliseconds)> Pause;

    /// Connects to the socket at path, waiting at most timeoutMs for the
    /// peripheral to take the connection; sends give up after timeoutMs too.
    /// Null when nothing listens there (error ERROR_DEVICE_NOT_CONNECTED,
    /// ERROR_ACCESS_DENIED, ...), when its listen queue stays full for that
    /// long (a peripheral that hangs: ERROR_SEM_TIMEOUT), or when pause
    /// ended the attempt (ERROR_OPERATION_ABORTED).
    static std::shared_ptr<AttSocket> connect(const std::string& path, DWORD timeoutMs, const Pause& pause,
                                              DWORD& error);

    ~AttSocket();
    AttSocket(const AttSocket&) = delete;
    AttSocket& operator=(const AttSocket&) = delete;

    enum class SendResult
    {
        Sent,
        /// The link was already gone (the peer had closed its end, or this
        /// end was shut down) and not a byte of the frame went: the peer
        /// never saw the PDU.
        Refused,
        /// The send failed or timed out, with the frame possibly on its way in part.
        Failed
    };

    /// Sends one PDU as a whole frame; safe from any thread. Never raises SIGPIPE.
    SendResult send(const Bytes& pdu);

    /// Reads the next ATT frame (frames of other channels are skipped). For one
    /// reader at a time. timeoutMs < 0 waits without limit; a frame that has
    /// already arrived is taken whatever the time-out. The socket is read in
    /// blocks and waited on only when it has nothing to read: the bytes after
    /// the frame stay buffered for the next call.
    ReadResult read(Bytes& pdu, int timeoutMs);

    /// Ends the link in both directions and wakes a blocked reader; the
    /// descriptor itself is closed when the last owner lets go.
    void shutdown();

    std::uint16_t mtu() const { return mMtu; }
    void setMtu(std::uint16_t mtu) { mMtu = mtu; }

private:
    explicit AttSocket(int fd);
    /// Adds what the socket holds to the buffer, room for at least want bytes
    /// made first; waits for bytes only when there are none.
    bool fill(std::size_t want, long long deadline, ReadResult& failure);

    const int mFd;
    std::mutex mSendLock;
    std::uint16_t mMtu;
    // Received bytes not taken yet: mInput[mInputStart, mInputEnd); the reader's.
    Bytes mInput;
    std::size_t mInputStart;
    std::size_t mInputEnd;
};

} // namespace ble
} // namespace platform
} // namespace trevalk
