#include "PipeInstance.h"

#include "PipeDirectory.h"

#include "../File/FileSystem.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace pipe
{

namespace
{
DWORD errorOfErrno(int error)
{
    return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
}

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
}

// The pipe directory and each pipe's folder are sticky and writable for
// every account, as /tmp is: servers of every account offer their instances
// of one name side by side, each socket owned by its creator, and the sticky
// bit keeps other accounts from removing or replacing it. Who gets through
// a socket is its mode and the peer check; a client checks whose socket it
// reached (PipeClient).
const mode_t kSharedFolderMode = 01777;

// Creates each missing folder of the pipe directory: its parents 0755, the
// directory itself shared, with the layout's mode, not the process's umask.
// An existing pipe directory is left as it is (a system install makes it, see
// Platform/Install/tmpfiles.d).
DWORD makePipeDirectory(const std::string& path)
{
    const int error = file::makeFolders(path, 0755, kSharedFolderMode, file::FolderMode::Exact);
    return error == 0 ? ERROR_SUCCESS : errorOfErrno(error);
}

// The pipe's folder: shared. An existing one must be a folder, not a link to
// one elsewhere; one of the server's own account that is narrower (made by
// an older layout) is opened up, one of another account is used as it is.
DWORD preparePipeFolder(const std::string& folder)
{
    const DWORD error = makePipeDirectory(pipeDirectory());
    if (error != ERROR_SUCCESS)
        return error;
    const int made = file::makeFolder(folder, kSharedFolderMode, file::FolderMode::Exact);
    if (made == 0)
        return ERROR_SUCCESS;
    if (made != EEXIST)
        return errorOfErrno(made);
    struct stat info
    {
    };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return ERROR_ACCESS_DENIED;
    if (info.st_uid == ::geteuid() && (info.st_mode & kSharedFolderMode) != kSharedFolderMode)
        ::chmod(folder.c_str(), (info.st_mode & 07777) | kSharedFolderMode);
    return ERROR_SUCCESS;
}

// A socket of an ended process that had the same id and that this account
// cannot remove (another account's, in the sticky folder) takes another id.
const int kSocketPathAttempts = 8;

std::atomic<unsigned> gInstanceCounter{0};
} // namespace

HANDLE PipeInstance::create(const std::string& path, DWORD openMode, DWORD pipeMode,
                            const SecurityDescriptorBlock* descriptor)
{
    std::string folder;
    if (!pipeFolder(path, folder))
    {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((openMode & ~FILE_FLAG_OVERLAPPED) != PIPE_ACCESS_DUPLEX || pipeMode != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::vector<AccessEntry>> rules;
    uid_t owner = ::geteuid();
    if (descriptor != nullptr)
    {
        rules.emplace(descriptor->entries, descriptor->entries + descriptor->count);
        owner = ownerUid(*descriptor, owner);
    }
    const bool openToOthers =
        rules && admitsOtherAccounts(rules->data(), static_cast<std::uint32_t>(rules->size()));

    const std::string prefix = folder + "/" + std::to_string(::getpid()) + "-";
    std::string socketPath = prefix + std::to_string(++gInstanceCounter) + ".sock";
    if (socketPath.size() > kMaxSocketPath)
    {
        SetLastError(ERROR_BAD_PATHNAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = preparePipeFolder(folder);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    int bound = -1;
    for (int attempt = 0; attempt < kSocketPathAttempts && socketPath.size() <= kMaxSocketPath; ++attempt)
    {
        // A socket of an ended process that had the same id.
        ::unlink(socketPath.c_str());
        const sockaddr_un address = socketAddress(socketPath);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (bound == 0 || errno != EADDRINUSE)
            break;
        socketPath = prefix + std::to_string(++gInstanceCounter) + ".sock";
    }
    // The socket is made before it listens, so no client reaches it before
    // its mode is the pipe's.
    if (bound != 0 || ::chmod(socketPath.c_str(), openToOthers ? 0666 : 0600) != 0 || ::listen(fd, 0) != 0)
    {
        error = bound != 0 && errno == EADDRINUSE ? ERROR_ACCESS_DENIED : errorOfErrno(errno);
        ::close(fd);
        if (bound == 0)
            ::unlink(socketPath.c_str());
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = insertHandle(std::make_shared<PipeInstance>(
        fd, socketPath, (openMode & FILE_FLAG_OVERLAPPED) != 0, std::move(rules), owner));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// An operation already being ended (by a disconnect, or a pending connect that
// a client's arrival ends) is found again by CancelIoEx and keeps its result.
PipeInstance::PipeInstance(int listenFd, std::string socketPath, bool overlapped,
                           std::optional<std::vector<AccessEntry>> rules, uid_t owner)
    : PipeEnd(EndingOperations::Found), mListenFd(listenFd), mSocketPath(std::move(socketPath)),
      mOverlapped(overlapped), mRules(std::move(rules)), mOwner(owner)
{
}

PipeInstance::~PipeInstance()
{
    for (int fd : {mClientFd, mFillerFd, mListenFd})
        if (fd >= 0)
            ::close(fd);
}

bool PipeInstance::admits(int fd) const
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    if (!mRules)
        return credentials.uid == 0 || credentials.uid == ::geteuid();
    return grantsReadWrite(mRules->data(), static_cast<std::uint32_t>(mRules->size()), credentials.uid,
                           mOwner);
}

bool PipeInstance::acceptWaitingLocked()
{
    for (;;)
    {
        // A client waits in the place (the filler is not there): the socket
        // file passes to a new socket whose place is already filled before
        // the client is taken from the old one, so no other client slips into
        // the place that the accept frees.
        int oldListenFd = -1;
        if (mFillerFd < 0)
        {
            pollfd waiting{mListenFd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) == 1)
                oldListenFd = replaceListenerLocked();
        }
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(oldListenFd >= 0 ? oldListenFd : mListenFd,
                                 reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int acceptError = errno;
        if (oldListenFd >= 0)
        {
            ::close(oldListenFd);
            // A connect pending on another thread may have taken the old
            // socket's number and not polled it yet: it takes the new one.
            for (const auto& operation : mOperations)
                if (operation->kind == Kind::Connect)
                    repollLocked(*operation);
        }
        if (fd < 0)
        {
            if (acceptError == EINTR || acceptError == ECONNABORTED)
                continue;
            return false;
        }
        if (oldListenFd < 0 && mFillerFd >= 0 && length == mFillerAddressLength &&
            std::memcmp(&peer, &mFillerAddress, length) == 0)
        {
            ::close(fd);
            ::close(mFillerFd);
            mFillerFd = -1;
            continue;
        }
        // A peer that the descriptor denies is dropped before any of its
        // bytes is read; the instance stays offered.
        if (!admits(fd))
        {
            ::close(fd);
            continue;
        }
        mClientFd = fd;
        // A new connection: a drop of the last client's is not this one's.
        mPeerDropped = false;
        mState = State::Connected;
        occupyQueueLocked();
        // A connect still pending on another thread (the client came through
        // a read or a write) ends with this client; its wait may be on the
        // socket that was just closed.
        for (const auto& operation : mOperations)
            if (operation->kind == Kind::Connect)
                cancelLocked(*operation, ERROR_SUCCESS);
        return true;
    }
}

int PipeInstance::connectFiller(const std::string& path, sockaddr_un& address, socklen_t& length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bound to an address of its own (autobind), so that the instance knows
    // it again when it accepts it.
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    socklen_t ownLength = sizeof(sa_family_t);
    length = sizeof address;
    const sockaddr_un target = socketAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), ownLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void PipeInstance::occupyQueueLocked()
{
    if (mFillerFd >= 0)
        return;
    // Fails with EAGAIN when a client already waits in the place; it is
    // served next.
    mFillerFd = connectFiller(mSocketPath, mFillerAddress, mFillerAddressLength);
}

int PipeInstance::replaceListenerLocked()
{
    // "<id>.next": no client takes it for an instance while it is prepared.
    const std::string suffix = ".sock";
    const std::string nextPath = mSocketPath.substr(0, mSocketPath.size() - suffix.size()) + ".next";
    struct stat current
    {
    };
    if (::stat(mSocketPath.c_str(), &current) != 0)
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(nextPath.c_str());
    const sockaddr_un address = socketAddress(nextPath);
    sockaddr_un fillerAddress{};
    socklen_t fillerLength = 0;
    int filler = -1;
    // The new socket has the mode of the one it replaces before it listens.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(nextPath.c_str(), current.st_mode & 07777) != 0 || ::listen(fd, 0) != 0 ||
        (filler = connectFiller(nextPath, fillerAddress, fillerLength)) < 0 ||
        ::rename(nextPath.c_str(), mSocketPath.c_str()) != 0)
    {
        if (filler >= 0)
            ::close(filler);
        ::close(fd);
        ::unlink(nextPath.c_str());
        return -1;
    }
    const int old = mListenFd;
    mListenFd = fd;
    mFillerFd = filler;
    mFillerAddress = fillerAddress;
    mFillerAddressLength = fillerLength;
    return old;
}

int PipeInstance::socketOfLocked(const Operation& operation, DWORD& error)
{
    const int fd = operation.kind == Kind::Connect ? mListenFd : mClientFd;
    if (fd < 0)
        error = ERROR_PIPE_NOT_CONNECTED;
    return fd;
}

bool PipeInstance::proceedLocked(Operation& operation, DWORD& error, DWORD& bytes)
{
    if (operation.kind == Kind::Read)
    {
        error = receiveLocked(mClientFd, operation.buffer, operation.size, bytes);
        return error != ERROR_IO_PENDING;
    }
    if (!acceptWaitingLocked())
        return false;
    error = ERROR_SUCCESS;
    bytes = 0;
    return true;
}

BOOL PipeInstance::runAndWait(std::unique_lock<std::mutex>& lock, Kind kind, LPVOID buffer, DWORD size,
                              LPDWORD bytes)
{
    OVERLAPPED record{};
    auto operation = std::make_shared<Operation>();
    operation->overlapped = &record;
    operation->kind = kind;
    operation->buffer = static_cast<char*>(buffer);
    operation->size = size;
    startLocked(operation);
    mChanged.wait(lock, [&operation] { return operation->done; });
    reapLocked();
    return recordOutcome(&record, bytes);
}

BOOL PipeInstance::connect(LPOVERLAPPED overlapped)
{
    std::unique_lock<std::mutex> lock(mLock);
    reapLocked();
    if (mState == State::Closed)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mState == State::Connected)
    {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    for (const auto& operation : mOperations)
        if (operation->kind == Kind::Connect && !operation->done)
        {
            SetLastError(ERROR_PIPE_LISTENING);
            return FALSE;
        }
    mState = State::Listening;
    if (acceptWaitingLocked())
    {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    if (overlapped == nullptr || !mOverlapped)
        return runAndWait(lock, Kind::Connect, nullptr, 0, nullptr);
    auto operation = std::make_shared<Operation>();
    operation->overlapped = overlapped;
    startLocked(operation);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL PipeInstance::disconnect()
{
    std::unique_lock<std::mutex> lock(mLock);
    reapLocked();
    if (mState == State::Closed)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    cancelAllLocked(lock, ERROR_PIPE_NOT_CONNECTED, mClientFd);
    if (mClientFd >= 0)
    {
        ::close(mClientFd);
        mClientFd = -1;
    }
    mState = State::Disconnected;
    occupyQueueLocked();
    return TRUE;
}

BOOL PipeInstance::read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    std::unique_lock<std::mutex> lock(mLock);
    reapLocked();
    if (bytesRead != nullptr)
        *bytesRead = 0;
    if (mState == State::Listening)
        acceptWaitingLocked();
    const DWORD stateError = mState == State::Connected      ? ERROR_SUCCESS
                             : mState == State::Listening    ? ERROR_PIPE_LISTENING
                             : mState == State::Disconnected ? ERROR_PIPE_NOT_CONNECTED
                                                             : ERROR_INVALID_HANDLE;
    if (stateError != ERROR_SUCCESS)
    {
        SetLastError(stateError);
        return FALSE;
    }
    DWORD bytes = 0;
    const DWORD error = receiveLocked(mClientFd, buffer, size, bytes);
    if (error == ERROR_SUCCESS)
    {
        if (overlapped != nullptr)
        {
            startOverlapped(overlapped);
            completeOverlapped(overlapped, ERROR_SUCCESS, bytes);
        }
        if (bytesRead != nullptr)
            *bytesRead = bytes;
        return TRUE;
    }
    if (error != ERROR_IO_PENDING)
    {
        SetLastError(error);
        return FALSE;
    }
    if (overlapped == nullptr || !mOverlapped)
        return runAndWait(lock, Kind::Read, buffer, size, bytesRead);
    auto operation = std::make_shared<Operation>();
    operation->overlapped = overlapped;
    operation->kind = Kind::Read;
    operation->buffer = static_cast<char*>(buffer);
    operation->size = size;
    startLocked(operation);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL PipeInstance::write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    std::unique_lock<std::mutex> lock(mLock);
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (mState == State::Listening)
        acceptWaitingLocked();
    if (mState != State::Connected)
    {
        SetLastError(mState == State::Listening ? ERROR_PIPE_LISTENING
                     : mState == State::Closed  ? ERROR_INVALID_HANDLE
                                                : ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    if (overlapped != nullptr && mOverlapped)
        return writeOverlappedLocked(mClientFd, buffer, size, bytesWritten, overlapped);
    // A blocking call: the client's socket stays open until it has ended,
    // and a disconnect or a close ends it.
    return writeAllLocked(lock, mClientFd, buffer, size, bytesWritten, overlapped);
}

BOOL PipeInstance::flush()
{
    std::unique_lock<std::mutex> lock(mLock);
    return mClientFd < 0 ? TRUE : waitUntilPeerHasReadLocked(lock, mClientFd);
}

void PipeInstance::onClose()
{
    std::unique_lock<std::mutex> lock(mLock);
    cancelAllLocked(lock, ERROR_OPERATION_ABORTED, mClientFd);
    mState = State::Closed;
    for (int* fd : {&mClientFd, &mFillerFd, &mListenFd})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    ::unlink(mSocketPath.c_str());
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
