// A server instance of a named pipe: one listening Unix-domain socket
// NAME/<id>.sock and at most one connected client.
//
// Offering. The socket listens with a queue of one place. While the instance
// is offered (from its creation, and from each ConnectNamedPipe after a
// DisconnectNamedPipe) the place is free, so exactly one client's connect
// succeeds; the instance then accepts it. While the instance has a client or
// is disconnected, the instance fills the place with a connection of its
// own, so every other client's non-blocking connect is refused with EAGAIN:
// the pipe is busy. Accepting a client frees the place, so before it takes
// the client the instance moves its socket file (rename) to a new listening
// socket whose place it has filled already, and closes the old socket after
// the accept. A socket file with nobody listening (a server that ended
// without removing it) refuses with ECONNREFUSED and is no instance.
//
// Threads. Each pending overlapped operation (a connect, a read, or a write
// that the client has not read) runs on a thread of its own (PipeEnd). Writes
// without a record and flushes run on the caller's thread as blocking calls
// (PipeEnd): a disconnect or a close ends them (ERROR_PIPE_NOT_CONNECTED,
// ERROR_OPERATION_ABORTED) and closes the client's socket only once they have
// left it.
#pragma once

#include "PipeEnd.h"
#include "SecurityDescriptor.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace pipe
{

class PipeInstance : public PipeEnd
{
public:
    /// CreateNamedPipeA (see namedpipeapi.h for the results).
    static HANDLE create(const std::string& path, DWORD openMode, DWORD pipeMode,
                         const SecurityDescriptorBlock* descriptor);

    ~PipeInstance() override;

    BOOL connect(LPOVERLAPPED overlapped);
    BOOL disconnect();

    BOOL read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    /// With a record on an overlapped instance: pending until the client has
    /// read every byte (PipeEnd::writeOverlappedLocked); a disconnect ends it.
    /// Otherwise sends every byte on the caller's thread.
    BOOL write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    BOOL flush() override;
    /// Ends every pending operation and blocking call (ERROR_OPERATION_ABORTED),
    /// drops the client and removes the socket file.
    void onClose() override;

    /// owner: the account that the descriptor's OW entries name.
    PipeInstance(int listenFd, std::string socketPath, bool overlapped,
                 std::optional<std::vector<AccessEntry>> rules, uid_t owner);

private:
    enum class State
    {
        Listening,
        Connected,
        Disconnected,
        Closed
    };

    int mListenFd;
    const std::string mSocketPath;
    const bool mOverlapped;
    const std::optional<std::vector<AccessEntry>> mRules;
    const uid_t mOwner;

    State mState = State::Listening;
    int mClientFd = -1;
    int mFillerFd = -1;
    sockaddr_un mFillerAddress{};
    socklen_t mFillerAddressLength = 0;

    bool admits(int fd) const;
    bool acceptWaitingLocked();
    /// A socket connected to the listening socket at path, bound to an
    /// address of its own (given back), or -1.
    static int connectFiller(const std::string& path, sockaddr_un& address, socklen_t& length);
    void occupyQueueLocked();
    /// Puts a new listening socket, its place already filled, under the
    /// instance's socket file; returns the old one (still open), or -1 when
    /// the instance goes on with the old one.
    int replaceListenerLocked();
    /// A connect waits on the listening socket, a read on the client's.
    int socketOfLocked(const Operation& operation, DWORD& error) override;
    bool proceedLocked(Operation& operation, DWORD& error, DWORD& bytes) override;
    /// Runs an operation without a caller's record and waits for its end.
    BOOL runAndWait(std::unique_lock<std::mutex>& lock, Kind kind, LPVOID buffer, DWORD size, LPDWORD bytes);
};

} // namespace pipe
} // namespace platform
} // namespace trevalk
