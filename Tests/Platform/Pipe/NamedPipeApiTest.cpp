// The named-pipe stand-in: the socket layout that other programs speak, the
// states of an instance, overlapped connect, read and write, and the peer
// check.
#include "OtherAccount.h"
#include "PipeTestSupport.h"
#include "ThreadProbe.h"

#include "sddl.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
const char kSystemSddl[] = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
// The local system account and the owner only, as the tray's pipe.
const char kTraySddl[] = "D:P(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;OW)";

class NamedPipeApiTest : public ::testing::Test
{
protected:
    ~NamedPipeApiTest() override
    {
        for (HANDLE h : mHandles)
            CloseHandle(h);
    }

    HANDLE keep(HANDLE h)
    {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            mHandles.push_back(h);
        return h;
    }

    /// A server instance with the system's descriptor, overlapped.
    HANDLE createServer(const char* sddl = kSystemSddl,
                        DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        if (sddl != nullptr)
        {
            EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                             &descriptor, nullptr));
            attributes.lpSecurityDescriptor = descriptor;
        }
        HANDLE h = CreateNamedPipeA(PipeTest::pipeName().c_str(), openMode, 0, PIPE_UNLIMITED_INSTANCES, 0, 0,
                                    0, &attributes);
        LocalFree(descriptor);
        return keep(h);
    }

    HANDLE openClient(DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        return keep(CreateFileA(PipeTest::pipeName().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, flags, nullptr));
    }

    /// A record with a new manual-reset event of its own.
    OVERLAPPED withEvent()
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        return overlapped;
    }

    static void startPendingRead(HANDLE server, char* buffer, DWORD size, OVERLAPPED& overlapped)
    {
        DWORD read = 0;
        EXPECT_FALSE(ReadFile(server, buffer, size, &read, &overlapped));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }

    /// An overlapped instance and a client (opened with clientFlags) that the
    /// instance has taken; false when either could not be made.
    bool connectedPair(DWORD clientFlags, HANDLE& server, HANDLE& client)
    {
        server = createServer();
        client = openClient(clientFlags);
        if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE)
            return false;
        return !ConnectNamedPipe(server, nullptr) && GetLastError() == ERROR_PIPE_CONNECTED;
    }

    /// connectedPair of overlapped ends, as the writer and the reader: the
    /// server writes when serverWrites, else the client.
    bool overlappedWriterAndReader(bool serverWrites, HANDLE& writer, HANDLE& reader)
    {
        HANDLE server = INVALID_HANDLE_VALUE;
        HANDLE client = INVALID_HANDLE_VALUE;
        const bool connected = connectedPair(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, server, client);
        writer = serverWrites ? server : client;
        reader = serverWrites ? client : server;
        return connected;
    }

    /// The peer reads count bytes of "answer" (written to it) and closes its end.
    void readAndClose(HANDLE peer, DWORD count)
    {
        if (count > 0)
        {
            char got[8] = {};
            DWORD read = 0;
            ASSERT_TRUE(ReadFile(peer, got, count, &read, nullptr));
            EXPECT_EQ(std::string("answer", count), std::string(got, read));
        }
        close(peer);
    }

    void close(HANDLE h)
    {
        release(h);
        CloseHandle(h);
    }

    /// close(h) unless it was closed.
    void closeIfKept(HANDLE h)
    {
        for (HANDLE kept : mHandles)
            if (kept == h)
                return close(h);
    }

    /// Whether an overlapped end has a byte to read now (the read is ended again).
    bool hasBytes(HANDLE end)
    {
        char c = 0;
        DWORD got = 0;
        OVERLAPPED peek = withEvent();
        if (ReadFile(end, &c, 1, &got, &peek))
            return got > 0;
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        CancelIoEx(end, &peek);
        return GetOverlappedResult(end, &peek, &got, TRUE) && got > 0;
    }

    /// The test closes h itself (or has it closed).
    void release(HANDLE h)
    {
        for (auto it = mHandles.begin(); it != mHandles.end(); ++it)
            if (*it == h)
            {
                mHandles.erase(it);
                break;
            }
    }

    std::vector<std::string> sockets() const
    {
        std::vector<std::string> found;
        const std::string folder = mPipes.folder();
        if (DIR* dir = ::opendir(folder.c_str()))
        {
            while (const dirent* entry = ::readdir(dir))
                if (std::strstr(entry->d_name, ".sock") != nullptr)
                    found.push_back(folder + "/" + entry->d_name);
            ::closedir(dir);
        }
        return found;
    }

    PipeTest::TempPipeDirectory mPipes;
    std::vector<HANDLE> mHandles;
};

int rawConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A listening socket at path, of the process that calls it (accept does not
/// block).
int listenAt(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd, int milliseconds)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

std::string readServer(HANDLE server, DWORD size)
{
    std::string buffer(size, '\0');
    DWORD read = 0;
    if (!ReadFile(server, &buffer[0], size, &read, nullptr))
        return "<error " + std::to_string(GetLastError()) + ">";
    buffer.resize(read);
    return buffer;
}

uid_t nobody()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

/// A client as nobody, whom the descriptors deny, in a forked child: it
/// connects to the instance's socket and sends a byte; the object is made
/// once it has connected.
class DeniedClient
{
public:
    explicit DeniedClient(const std::string& socketPath)
    {
        int connected[2];
        if (::pipe(connected) != 0)
            return;
        const uid_t uid = nobody();
        mChild = ::fork();
        if (mChild == 0)
        {
            // Only system calls in the child: the parent has threads.
            ::close(connected[0]);
            if (!OtherAccount::become(uid, uid))
                ::_exit(2);
            const int fd = rawConnect(socketPath);
            if (fd < 0)
                ::_exit(3);
            ::send(fd, "n", 1, MSG_NOSIGNAL);
            if (::write(connected[1], "c", 1) != 1)
                ::_exit(4);
            char c = 0;
            ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 5);
        }
        ::close(connected[1]);
        char c = 0;
        mConnected = mChild > 0 && ::read(connected[0], &c, 1) == 1;
        ::close(connected[0]);
    }
    ~DeniedClient() { dropped(); }
    DeniedClient(const DeniedClient&) = delete;
    DeniedClient& operator=(const DeniedClient&) = delete;

    bool connected() const { return mConnected; }
    /// Waits until the child ends: whether the server closed its connection
    /// without a byte.
    bool dropped()
    {
        if (mChild <= 0)
            return false;
        int status = 0;
        const bool ended = ::waitpid(mChild, &status, 0) == mChild;
        mChild = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t mChild = -1;
    bool mConnected = false;
};

/// A listening socket at path that a forked child of the account made, as
/// any server of the socket layout makes its instance; it listens until the
/// object goes.
class ListenerAs
{
public:
    ListenerAs(uid_t uid, const std::string& path)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0)
        {
            // Only system calls in the child: the parent has threads.
            ::close(ready[0]);
            ::close(release[1]);
            if (!OtherAccount::become(uid, uid))
                ::_exit(1);
            if (listenAt(path) < 0)
                ::_exit(2);
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0)
                ::_exit(3);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        mRelease = release[1];
        char c = 0;
        mListening = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerAs() { stop(); }
    ListenerAs(const ListenerAs&) = delete;
    ListenerAs& operator=(const ListenerAs&) = delete;

    bool listening() const { return mListening; }
    /// Ends the child; its socket file stays behind, as a dead server's.
    void stop()
    {
        if (mRelease >= 0)
            ::close(mRelease);
        mRelease = -1;
        if (mPid > 0)
            ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int mRelease = -1;
    bool mListening = false;
};

} // namespace

TEST_F(NamedPipeApiTest, ClientFindsNoInstanceWhenNoneIsOffered)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // A server that ended without removing its socket leaves no instance.
    ::mkdir(mPipes.folder().c_str(), 0700);
    const std::string stale = mPipes.folder() + "/1-1.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(fd);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(NamedPipeApiTest, NamesThatLeaveThePipeFolderAreRefused)
{
    for (const char* name : {"\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\.."})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    }
}

TEST_F(NamedPipeApiTest, AnInstanceIsOneListeningSocketThatCarriesTheBytesUnchanged)
{
    HANDLE server = createServer();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    const std::vector<std::string> found = sockets();
    ASSERT_EQ(1u, found.size());

    struct stat offered
    {
    };
    ASSERT_EQ(0, ::stat(found[0].c_str(), &offered));

    const int raw = rawConnect(found[0]);
    ASSERT_GE(raw, 0);
    // The server never writes first.
    EXPECT_FALSE(readable(raw, 100));

    const char request[] = {0x02, 0x00, static_cast<char>(0xFF), 0x41};
    ASSERT_EQ(4, ::write(raw, request, 4));
    EXPECT_EQ(std::string(request, 4), readServer(server, 16));
    // Taking the client leaves the one socket file, with its mode, and
    // nothing else in the folder.
    EXPECT_EQ(found, sockets());
    struct stat taken
    {
    };
    ASSERT_EQ(0, ::stat(found[0].c_str(), &taken));
    EXPECT_EQ(offered.st_mode, taken.st_mode);
    std::size_t entries = 0;
    if (DIR* dir = ::opendir(mPipes.folder().c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
            entries += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    EXPECT_EQ(1u, entries);

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(server, "\x03\x00\x01", 3, &written, nullptr));
    EXPECT_EQ(3u, written);
    char answer[8] = {};
    ASSERT_EQ(3, ::read(raw, answer, sizeof answer));
    EXPECT_EQ(std::string("\x03\x00\x01", 3), std::string(answer, 3));
    ::close(raw);

    // The client closed its end.
    EXPECT_EQ("<error 109>", readServer(server, 16));

    close(server);
    EXPECT_TRUE(sockets().empty()) << "the instance's socket is removed with its handle";
}

TEST_F(NamedPipeApiTest, AnInstanceWithAClientIsBusyUntilItIsOfferedAgain)
{
    HANDLE server = createServer();
    HANDLE first = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, first);

    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    // The client connected before the server asked for one.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());

    ASSERT_TRUE(DisconnectNamedPipe(server));
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(first, "x", 1, &written, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());

    // Disconnected: still busy until the server offers it again.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    OVERLAPPED overlapped = withEvent();
    HANDLE event = overlapped.hEvent;
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));

    HANDLE second = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 5000));
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));

    ASSERT_TRUE(WriteFile(second, "hello", 5, &written, nullptr));
    EXPECT_EQ("hello", readServer(server, 16));
}

TEST_F(NamedPipeApiTest, TwoInstancesServeTwoClients)
{
    HANDLE one = createServer();
    HANDLE two = createServer();
    HANDLE a = openClient();
    HANDLE b = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(a, "a", 1, &written, nullptr));
    ASSERT_TRUE(WriteFile(b, "b", 1, &written, nullptr));
    const std::string got = readServer(one, 4) + readServer(two, 4);
    EXPECT_TRUE(got == "ab" || got == "ba") << got;
}

TEST_F(NamedPipeApiTest, ACancelledReadLosesNoByte)
{
    HANDLE server = createServer();
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    OVERLAPPED overlapped = withEvent();
    char buffer[8] = {};
    DWORD read = 0;
    startPendingRead(server, buffer, sizeof buffer, overlapped);
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &read, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

    ASSERT_TRUE(CancelIoEx(server, &overlapped));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &read, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_FALSE(CancelIoEx(server, &overlapped));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "late", 4, &written, nullptr));
    EXPECT_EQ("late", readServer(server, 8));
}

TEST_F(NamedPipeApiTest, AnOverlappedClientsReadsWaitOnTheirRecordAndCanBeCancelled)
{
    HANDLE server = createServer();
    HANDLE client = openClient(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "q", 1, &written, nullptr));
    EXPECT_EQ("q", readServer(server, 4));

    // Nothing to read: pending until cancelled; the cancelled read takes no byte.
    OVERLAPPED overlapped = withEvent();
    char buffer[8] = {};
    DWORD read = 0;
    startPendingRead(client, buffer, sizeof buffer, overlapped);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(overlapped.hEvent, 50));
    EXPECT_FALSE(GetOverlappedResult(client, &overlapped, &read, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    ASSERT_TRUE(CancelIoEx(client, &overlapped));
    EXPECT_FALSE(GetOverlappedResult(client, &overlapped, &read, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());

    // Data that comes while a read waits completes it.
    OVERLAPPED second = withEvent();
    startPendingRead(client, buffer, sizeof buffer, second);
    ASSERT_TRUE(WriteFile(server, "late", 4, &written, nullptr));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(second.hEvent, 5000));
    ASSERT_TRUE(GetOverlappedResult(client, &second, &read, FALSE));
    EXPECT_EQ("late", std::string(buffer, read));

    // Data that is there already (a write returns once it is sent): the
    // read completes inside the call.
    ASSERT_TRUE(WriteFile(server, "now", 3, &written, nullptr));
    OVERLAPPED third = withEvent();
    EXPECT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, &third));
    EXPECT_EQ("now", std::string(buffer, read));

    // The server's end goes while a read waits: the read ends with the error.
    OVERLAPPED fourth = withEvent();
    startPendingRead(client, buffer, sizeof buffer, fourth);
    ASSERT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(fourth.hEvent, 5000));
    EXPECT_FALSE(GetOverlappedResult(client, &fourth, &read, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());

    // Closing the client ends a read that still waits.
    createServer();
    HANDLE again = openClient(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, again);
    OVERLAPPED fifth = withEvent();
    startPendingRead(again, buffer, sizeof buffer, fifth);
    close(again);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(fifth.hEvent, 5000));
    EXPECT_EQ(static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED), fifth.Internal);
}

TEST_F(NamedPipeApiTest, APendingReadEndsWithTheErrorWhenTheClientCloses)
{
    HANDLE server = createServer();
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    OVERLAPPED overlapped = withEvent();
    char buffer[8] = {};
    DWORD read = 0;
    startPendingRead(server, buffer, sizeof buffer, overlapped);

    close(client);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 5000));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &read, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
}

// A pending connect or read of an instance ends with the result of what ended
// it, in its record (a Win32 code, signalled) and through GetOverlappedResult;
// afterwards nothing of it is pending.
TEST_F(NamedPipeApiTest, APendingOperationOfAnInstanceEndsWithTheResultOfWhatEndedIt)
{
    enum class Ender
    {
        Cancel,
        CancelEveryRecord,
        Disconnect,
        Close
    };
    const struct
    {
        const char* name;
        bool read;
        Ender ender;
        DWORD error;
    } rows[] = {
        {"a cancelled connect", false, Ender::Cancel, ERROR_OPERATION_ABORTED},
        {"a connect cancelled with every record", false, Ender::CancelEveryRecord, ERROR_OPERATION_ABORTED},
        {"a connect that a disconnect ends", false, Ender::Disconnect, ERROR_PIPE_NOT_CONNECTED},
        {"a connect whose handle is closed", false, Ender::Close, ERROR_OPERATION_ABORTED},
        {"a read cancelled with every record", true, Ender::CancelEveryRecord, ERROR_OPERATION_ABORTED},
        {"a read that a disconnect ends", true, Ender::Disconnect, ERROR_PIPE_NOT_CONNECTED},
        {"a read whose handle is closed", true, Ender::Close, ERROR_OPERATION_ABORTED},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HANDLE server = createServer();
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        OVERLAPPED overlapped = withEvent();
        char buffer[8] = {};
        HANDLE client = INVALID_HANDLE_VALUE;
        if (row.read)
        {
            client = openClient();
            ASSERT_NE(INVALID_HANDLE_VALUE, client);
            startPendingRead(server, buffer, sizeof buffer, overlapped);
        }
        else
        {
            ASSERT_TRUE(DisconnectNamedPipe(server));
            EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
            // One connect waits at a time.
            OVERLAPPED second = withEvent();
            EXPECT_FALSE(ConnectNamedPipe(server, &second));
            EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), GetLastError());
        }
        EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), overlapped.Internal);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(overlapped.hEvent, 0));

        switch (row.ender)
        {
        case Ender::Cancel:
            ASSERT_TRUE(CancelIoEx(server, &overlapped));
            break;
        case Ender::CancelEveryRecord:
            ASSERT_TRUE(CancelIoEx(server, nullptr));
            break;
        case Ender::Disconnect:
            ASSERT_TRUE(DisconnectNamedPipe(server));
            break;
        case Ender::Close:
            close(server);
            break;
        }
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 5000));
        EXPECT_EQ(static_cast<ULONG_PTR>(row.error), overlapped.Internal);
        EXPECT_EQ(0u, overlapped.InternalHigh);
        if (row.ender == Ender::Close)
            continue;
        DWORD bytes = 7;
        EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
        EXPECT_EQ(row.error, GetLastError());
        EXPECT_EQ(0u, bytes);
        EXPECT_FALSE(CancelIoEx(server, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
        close(server);
        if (client != INVALID_HANDLE_VALUE)
            close(client);
    }
}

// Without a record (or on an instance that is not overlapped) a connect and a
// read wait on the caller's thread until a client comes and until its bytes
// come; a connect that waits on its record ends when a read on another
// thread takes the client first.
TEST_F(NamedPipeApiTest, AConnectAndAReadWithoutARecordWaitOnTheCallersThread)
{
    for (DWORD openMode : {DWORD{PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED}, DWORD{PIPE_ACCESS_DUPLEX}})
    {
        SCOPED_TRACE(openMode);
        HANDLE server = createServer(kSystemSddl, openMode);
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        ASSERT_TRUE(DisconnectNamedPipe(server));
        OVERLAPPED ignored = withEvent();
        std::atomic<DWORD> waiter{0};
        std::atomic<BOOL> connected{FALSE};
        std::thread connecting(
            [&]
            {
                waiter = GetCurrentThreadId();
                // A record on an instance that is not overlapped: the call waits all the same.
                connected = ConnectNamedPipe(server, openMode & FILE_FLAG_OVERLAPPED ? nullptr : &ignored);
            });
        ASSERT_TRUE(trevalk::test::waitFor([&] { return waiter.load() != 0; }));
        EXPECT_TRUE(trevalk::test::waitUntilBlocked(waiter));
        HANDLE client = openClient();
        ASSERT_NE(INVALID_HANDLE_VALUE, client);
        connecting.join();
        EXPECT_TRUE(connected.load());

        waiter = 0;
        std::string got;
        std::thread reading(
            [&]
            {
                waiter = GetCurrentThreadId();
                got = readServer(server, 8);
            });
        ASSERT_TRUE(trevalk::test::waitFor([&] { return waiter.load() != 0; }));
        EXPECT_TRUE(trevalk::test::waitUntilBlocked(waiter));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(client, "slow", 4, &written, nullptr));
        reading.join();
        EXPECT_EQ("slow", got);
        close(client);
        close(server);
    }

    HANDLE server = createServer();
    ASSERT_TRUE(DisconnectNamedPipe(server));
    OVERLAPPED overlapped = withEvent();
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "first", 5, &written, nullptr));
    EXPECT_EQ("first", readServer(server, 8));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 5000));
    DWORD bytes = 7;
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    EXPECT_EQ(0u, bytes);
}

// Every read that waits on an overlapped client ends with CancelIoEx for
// every record, each in its own record; none takes a byte.
TEST_F(NamedPipeApiTest, CancellingEveryRecordOfAClientEndsEachWaitingRead)
{
    HANDLE server = createServer();
    HANDLE client = openClient(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    OVERLAPPED first = withEvent();
    OVERLAPPED second = withEvent();
    char one[4] = {};
    char two[4] = {};
    startPendingRead(client, one, sizeof one, first);
    startPendingRead(client, two, sizeof two, second);
    ASSERT_TRUE(CancelIoEx(client, nullptr));
    for (OVERLAPPED* overlapped : {&first, &second})
    {
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped->hEvent, 5000));
        DWORD read = 7;
        EXPECT_FALSE(GetOverlappedResult(client, overlapped, &read, TRUE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
        EXPECT_EQ(0u, read);
    }
    EXPECT_FALSE(CancelIoEx(client, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(server, "kept", 4, &written, nullptr));
    char buffer[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ("kept", std::string(buffer, read));
}

TEST_F(NamedPipeApiTest, AnOverlappedWriteIsPendingUntilThePeerHasReadEveryByte)
{
    HANDLE server = createServer();
    HANDLE client = openClient(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);

    OVERLAPPED hello = withEvent();
    DWORD count = 7;
    EXPECT_FALSE(WriteFile(server, "hello", 5, &count, &hello));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(0u, count);
    char buffer[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(client, buffer, 3, &read, nullptr));
    EXPECT_FALSE(GetOverlappedResult(server, &hello, &count, FALSE)) << "two bytes are still unread";
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    ASSERT_TRUE(ReadFile(client, buffer + 3, 2, &read, nullptr));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hello.hEvent, 5000));
    EXPECT_TRUE(GetOverlappedResult(server, &hello, &count, TRUE));
    EXPECT_EQ(5u, count);
    EXPECT_EQ("hello", std::string(buffer, 5));

    // More than the connection holds, which the server does not read: the
    // cancelled write counts the bytes that the socket took, and those, no
    // more, reach the server.
    const std::string large(1 << 20, 'x');
    OVERLAPPED big = withEvent();
    EXPECT_FALSE(WriteFile(client, large.data(), static_cast<DWORD>(large.size()), &count, &big));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(CancelIoEx(client, &big));
    EXPECT_FALSE(GetOverlappedResult(client, &big, &count, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, large.size());
    std::string arrived;
    std::vector<char> part(64 * 1024);
    for (;;)
    {
        OVERLAPPED reading = withEvent();
        if (!ReadFile(server, part.data(), static_cast<DWORD>(part.size()), &read, &reading))
        {
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
            // Nothing more comes once the taken bytes are read.
            if (WaitForSingleObject(reading.hEvent, arrived.size() < count ? 5000 : 200) != WAIT_OBJECT_0)
            {
                CancelIoEx(server, &reading);
                GetOverlappedResult(server, &reading, &read, TRUE);
                break;
            }
            ASSERT_TRUE(GetOverlappedResult(server, &reading, &read, FALSE));
        }
        arrived.append(part.data(), read);
    }
    EXPECT_EQ(count, arrived.size());

    // A disconnect ends a write that still waits.
    OVERLAPPED last = withEvent();
    EXPECT_FALSE(WriteFile(server, "bye", 3, &count, &last));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(DisconnectNamedPipe(server));
    EXPECT_FALSE(GetOverlappedResult(server, &last, &count, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
}

TEST_F(NamedPipeApiTest, FlushReturnsOnceThePeerHasRead)
{
    HANDLE server = createServer();
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "abc", 3, &written, nullptr));

    std::atomic<bool> flushed{false};
    std::atomic<DWORD> flusherId{0};
    std::thread flusher(
        [&]
        {
            flusherId = GetCurrentThreadId();
            FlushFileBuffers(client);
            flushed = true;
        });
    ASSERT_TRUE(trevalk::test::waitFor([&] { return flusherId.load() != 0; }));
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(flusherId));
    EXPECT_FALSE(flushed.load());
    EXPECT_EQ("abc", readServer(server, 8));
    EXPECT_TRUE(BleTest::waitFor([&] { return flushed.load(); }));
    flusher.join();
}

// An overlapped write of "answer" ends well once its reader has read every
// byte, and fails with ERROR_NO_DATA when the reader closes its end before
// that, however much it read; also when a read waiting on the writing end
// may meet the reader's going first.
TEST_F(NamedPipeApiTest, AnOverlappedWriteFailsWhenItsReaderClosesBeforeReadingEveryByte)
{
    const struct
    {
        const char* name;
        bool serverWrites;
        DWORD peerReads;
        bool readWaits;
        DWORD error;
    } rows[] = {
        {"the client closes without reading", true, 0, false, ERROR_NO_DATA},
        {"the client reads two bytes and closes", true, 2, false, ERROR_NO_DATA},
        {"the client reads every byte and closes", true, 6, false, ERROR_SUCCESS},
        {"the server closes without reading", false, 0, false, ERROR_NO_DATA},
        {"the server reads two bytes and closes", false, 2, false, ERROR_NO_DATA},
        {"the server reads every byte and closes", false, 6, false, ERROR_SUCCESS},
        {"the client closes without reading while a read of the server's waits", true, 0, true,
         ERROR_NO_DATA},
        {"the server closes without reading while a read of the client's waits", false, 0, true,
         ERROR_NO_DATA},
        {"the client reads every byte and closes while a read of the server's waits", true, 6, true,
         ERROR_SUCCESS},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HANDLE writer = INVALID_HANDLE_VALUE;
        HANDLE reader = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(overlappedWriterAndReader(row.serverWrites, writer, reader));
        OVERLAPPED reading = withEvent();
        char inbox[8] = {};
        if (row.readWaits)
            startPendingRead(writer, inbox, sizeof inbox, reading);

        OVERLAPPED writing = withEvent();
        DWORD count = 7;
        EXPECT_FALSE(WriteFile(writer, "answer", 6, &count, &writing));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        ASSERT_NO_FATAL_FAILURE(readAndClose(reader, row.peerReads));

        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(writing.hEvent, 5000));
        const BOOL wrote = GetOverlappedResult(writer, &writing, &count, FALSE);
        EXPECT_EQ(row.error, wrote ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError())
            << "the write counts " << count << " bytes";
        if (wrote)
        {
            EXPECT_EQ(6u, count);
        }
        if (row.readWaits)
        {
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(reading.hEvent, 5000));
            DWORD read = 7;
            EXPECT_FALSE(GetOverlappedResult(writer, &reading, &read, FALSE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
            EXPECT_EQ(0u, read);
        }
        close(writer);
    }
}

// FlushFileBuffers after a write of "answer" gives TRUE once the peer has read
// every byte, and fails with ERROR_BROKEN_PIPE when the peer closes its end
// before that: when the flush waited for it, and when a read on the flushing
// end met the peer's going first.
TEST_F(NamedPipeApiTest, AFlushFailsWhenThePeerClosesBeforeReadingEveryByte)
{
    enum class Meanwhile
    {
        Nothing,
        FlushWaits,
        OverlappedReadWaits,
        BlockingReadWaits
    };
    const struct
    {
        const char* name;
        bool serverWrites;
        DWORD peerReads;
        Meanwhile meanwhile;
        DWORD error;
    } rows[] = {
        {"the client closes without reading", true, 0, Meanwhile::Nothing, ERROR_BROKEN_PIPE},
        {"the client reads two bytes and closes", true, 2, Meanwhile::Nothing, ERROR_BROKEN_PIPE},
        {"the client reads every byte and closes", true, 6, Meanwhile::Nothing, ERROR_SUCCESS},
        {"the server closes without reading", false, 0, Meanwhile::Nothing, ERROR_BROKEN_PIPE},
        {"the server reads every byte and closes", false, 6, Meanwhile::Nothing, ERROR_SUCCESS},
        {"the client closes without reading while the flush waits", true, 0, Meanwhile::FlushWaits,
         ERROR_BROKEN_PIPE},
        {"the server closes without reading while the flush waits", false, 0, Meanwhile::FlushWaits,
         ERROR_BROKEN_PIPE},
        {"the client closes without reading while a read of the server's waits", true, 0,
         Meanwhile::OverlappedReadWaits, ERROR_BROKEN_PIPE},
        {"the server closes without reading while a read of the client's waits", false, 0,
         Meanwhile::OverlappedReadWaits, ERROR_BROKEN_PIPE},
        {"the client closes without reading while a blocking read of the server's waits", true, 0,
         Meanwhile::BlockingReadWaits, ERROR_BROKEN_PIPE},
        {"the server closes without reading while a blocking read of the client's waits", false, 0,
         Meanwhile::BlockingReadWaits, ERROR_BROKEN_PIPE},
        {"the client reads every byte and closes while a read of the server's waits", true, 6,
         Meanwhile::OverlappedReadWaits, ERROR_SUCCESS},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HANDLE writer = INVALID_HANDLE_VALUE;
        HANDLE reader = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(overlappedWriterAndReader(row.serverWrites, writer, reader));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(writer, "answer", 6, &written, nullptr));

        OVERLAPPED reading = withEvent();
        char inbox[8] = {};
        // A flush or a blocking read on a thread of its own: its result.
        std::atomic<DWORD> waiter{0};
        std::atomic<bool> ended{false};
        BOOL result = FALSE;
        DWORD error = ERROR_SUCCESS;
        std::thread waiting;
        if (row.meanwhile == Meanwhile::OverlappedReadWaits)
            startPendingRead(writer, inbox, sizeof inbox, reading);
        if (row.meanwhile == Meanwhile::FlushWaits || row.meanwhile == Meanwhile::BlockingReadWaits)
        {
            const bool flush = row.meanwhile == Meanwhile::FlushWaits;
            waiting = std::thread(
                [&, flush, writer]
                {
                    waiter = GetCurrentThreadId();
                    DWORD read = 0;
                    result = flush ? FlushFileBuffers(writer)
                                   : ReadFile(writer, inbox, sizeof inbox, &read, nullptr);
                    error = GetLastError();
                    ended = true;
                });
            ASSERT_TRUE(trevalk::test::waitFor([&] { return waiter.load() != 0; }));
            EXPECT_TRUE(trevalk::test::waitUntilBlocked(waiter));
            EXPECT_FALSE(ended.load());
        }
        ASSERT_NO_FATAL_FAILURE(readAndClose(reader, row.peerReads));

        if (waiting.joinable())
        {
            EXPECT_TRUE(trevalk::test::waitFor([&] { return ended.load(); }));
            waiting.join();
            if (row.meanwhile == Meanwhile::BlockingReadWaits)
            {
                EXPECT_FALSE(result);
                EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), error);
            }
        }
        if (row.meanwhile == Meanwhile::OverlappedReadWaits)
        {
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(reading.hEvent, 5000));
            DWORD read = 7;
            EXPECT_FALSE(GetOverlappedResult(writer, &reading, &read, FALSE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
        }
        if (row.meanwhile != Meanwhile::FlushWaits)
        {
            result = FlushFileBuffers(writer);
            error = GetLastError();
        }
        EXPECT_EQ(row.error, result ? static_cast<DWORD>(ERROR_SUCCESS) : error);
        close(writer);
    }
}

// What a client that left without reading did is not held against the
// instance's next client: its write and flush end well once it has read.
TEST_F(NamedPipeApiTest, AnInstancesNextClientStartsAfreshAfterOneLeftWithoutReading)
{
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE first = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(connectedPair(FILE_ATTRIBUTE_NORMAL, server, first));
    OVERLAPPED writing = withEvent();
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(server, "answer", 6, &count, &writing));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_NO_FATAL_FAILURE(readAndClose(first, 0));
    EXPECT_FALSE(GetOverlappedResult(server, &writing, &count, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
    EXPECT_FALSE(FlushFileBuffers(server));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());

    ASSERT_TRUE(DisconnectNamedPipe(server));
    OVERLAPPED connecting = withEvent();
    EXPECT_FALSE(ConnectNamedPipe(server, &connecting));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    HANDLE second = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(connecting.hEvent, 5000));
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &connecting, &bytes, FALSE));

    EXPECT_FALSE(WriteFile(server, "again", 5, &count, &writing));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    char got[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(second, got, sizeof got, &read, nullptr));
    EXPECT_EQ("again", std::string(got, read));
    EXPECT_TRUE(GetOverlappedResult(server, &writing, &count, TRUE));
    EXPECT_EQ(5u, count);
    EXPECT_TRUE(FlushFileBuffers(server));
}

namespace
{
/// The peer that the pipe step makes read and close between the two looks
/// of the writer's next look at the delivery of its bytes, once.
struct ReaderBetweenTheLooks
{
    static void step(trevalk::platform::pipe::PipeEvent event)
    {
        if (event != trevalk::platform::pipe::PipeEvent::DeliveryLooks || !armed.exchange(false))
            return;
        char got[8] = {};
        DWORD read = 0;
        readOk = ReadFile(peer, got, count, &read, nullptr) && read == count;
        CloseHandle(peer);
        ran = true;
    }

    static std::atomic<bool> armed, ran, readOk;
    static HANDLE peer;
    static DWORD count;
};

std::atomic<bool> ReaderBetweenTheLooks::armed, ReaderBetweenTheLooks::ran, ReaderBetweenTheLooks::readOk;
HANDLE ReaderBetweenTheLooks::peer = nullptr;
DWORD ReaderBetweenTheLooks::count = 0;
} // namespace

// The peer reads and closes while the writer looks at what became of its
// bytes: between the look for the hang-up and the look at what is unread. A
// peer that read every byte is one that read them, however late it closed;
// one that left bytes unread still fails the write and the flush.
TEST_F(NamedPipeApiTest, APeerThatReadsAndClosesWhileTheWriterLooksIsTakenForWhatItDid)
{
    const PipeTest::PipeStepInPlace stepping(&ReaderBetweenTheLooks::step);
    const struct
    {
        const char* name;
        bool serverWrites;
        bool flush;
        DWORD peerReads;
        DWORD error;
    } rows[] = {
        {"the client reads every byte of a write", true, false, 6, ERROR_SUCCESS},
        {"the server reads every byte of a write", false, false, 6, ERROR_SUCCESS},
        {"the client reads every byte before a flush", true, true, 6, ERROR_SUCCESS},
        {"the server reads every byte before a flush", false, true, 6, ERROR_SUCCESS},
        {"the client reads 2 bytes of a write", true, false, 2, ERROR_NO_DATA},
        {"the server reads 2 bytes of a write", false, false, 2, ERROR_NO_DATA},
        {"the client reads 2 bytes before a flush", true, true, 2, ERROR_BROKEN_PIPE},
        {"the server reads 2 bytes before a flush", false, true, 2, ERROR_BROKEN_PIPE},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HANDLE writer = INVALID_HANDLE_VALUE;
        HANDLE reader = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(overlappedWriterAndReader(row.serverWrites, writer, reader));
        DWORD written = 0;
        if (row.flush)
        {
            ASSERT_TRUE(WriteFile(writer, "answer", 6, &written, nullptr));
        }
        release(reader);
        ReaderBetweenTheLooks::peer = reader;
        ReaderBetweenTheLooks::count = row.peerReads;
        ReaderBetweenTheLooks::ran = false;
        ReaderBetweenTheLooks::armed = true;

        DWORD error = ERROR_SUCCESS;
        if (row.flush)
        {
            if (!FlushFileBuffers(writer))
                error = GetLastError();
        }
        else
        {
            OVERLAPPED writing = withEvent();
            if (!WriteFile(writer, "answer", 6, &written, &writing))
            {
                error = GetLastError();
                if (error == ERROR_IO_PENDING)
                    error = GetOverlappedResult(writer, &writing, &written, TRUE) ? ERROR_SUCCESS
                                                                                  : GetLastError();
            }
        }
        ASSERT_TRUE(ReaderBetweenTheLooks::ran) << "the peer read between the looks";
        EXPECT_TRUE(ReaderBetweenTheLooks::readOk);
        EXPECT_EQ(row.error, error);
        close(writer);
    }
}

TEST_F(NamedPipeApiTest, FolderAndSocketsAreReachableByTheAccountsThatTheDescriptorAllows)
{
    struct Case
    {
        const char* sddl;
        mode_t socket;
    };
    for (const Case& c :
         {Case{nullptr, 0600}, Case{"D:(A;;GA;;;BA)", 0600}, Case{kTraySddl, 0600}, Case{kSystemSddl, 0666}})
    {
        SCOPED_TRACE(c.sddl ? c.sddl : "no descriptor");
        HANDLE server = createServer(c.sddl);
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        // Every account may add its instances to the folder, none may remove
        // another's (sticky, as /tmp).
        struct stat info
        {
        };
        ASSERT_EQ(0, ::stat(mPipes.folder().c_str(), &info));
        EXPECT_EQ(01777u, info.st_mode & 07777);
        ASSERT_EQ(1u, sockets().size());
        ASSERT_EQ(0, ::stat(sockets()[0].c_str(), &info));
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(c.socket, info.st_mode & 07777);
        close(server);
        ::rmdir(mPipes.folder().c_str());
    }
}

TEST_F(NamedPipeApiTest, AMissingPipeDirectoryIsMadeForEveryAccountAndAnExistingFolderIsKept)
{
    const std::string directory = mPipes.path() + "/run/pipe";
    ::setenv("TREVALK_PIPE_DIR", directory.c_str(), 1);
    const mode_t previous = ::umask(077);
    HANDLE server = createServer(kTraySddl);
    ::umask(previous);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat((mPipes.path() + "/run").c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777) << "a parent is made as any folder, with the umask";
    ASSERT_EQ(0, ::stat(directory.c_str(), &info));
    EXPECT_EQ(01777u, info.st_mode & 07777);
    close(server);

    // A folder of the server's own account from an older layout is opened
    // up; a link in place of the folder is refused.
    const std::string folder = directory + "/trevalk-test";
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    server = createServer(kTraySddl);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    EXPECT_EQ(01777u, info.st_mode & 07777);
    close(server);
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    ASSERT_EQ(0, ::symlink(mPipes.path().c_str(), folder.c_str()));
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer(kTraySddl));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(NamedPipeApiTest, SecurityDescriptorTextsThatAreNotUnderstoodAreRefused)
{
    for (const char* sddl : {"", "D:(X;;GA;;;WD)", "D:(A;;GA;;;XX)", "D:(A;;ZZ;;;WD)", "D:(A;;GA;;;WD",
                             "Q:WD", "D:(A;;GA;x;;WD)", "D:(A;ZZ;GA;;;WD)"})
    {
        SCOPED_TRACE(sddl);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                                          nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kSystemSddl, 2, &descriptor, nullptr));
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kSystemSddl, SDDL_REVISION_1,
                                                                     &descriptor, &size));
    EXPECT_GT(size, 0u);
    LocalFree(descriptor);

    // Only descriptors of the conversion are taken.
    char notADescriptor[64] = {};
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), notADescriptor, FALSE};
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateNamedPipeA(PipeTest::pipeName().c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, &attributes));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(NamedPipeApiTest, APeerThatTheDescriptorDeniesIsDroppedBeforeAnyByteIsRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a client as nobody needs the tests to run as root";
    mPipes.openToAll();
    HANDLE server = createServer();
    ASSERT_EQ(1u, sockets().size());
    const std::string socketPath = sockets()[0];

    OVERLAPPED overlapped = withEvent();
    HANDLE event = overlapped.hEvent;
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());

    {
        DeniedClient denied(socketPath);
        ASSERT_TRUE(denied.connected());
        // The server closes the connection without a byte.
        EXPECT_TRUE(denied.dropped());
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0)) << "no client connected";

    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 5000));
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "r", 1, &written, nullptr));
    EXPECT_EQ("r", readServer(server, 8));
}

TEST_F(NamedPipeApiTest, EveryAccountOffersInstancesAndAClientTakesOnlyThoseOfTheSocketsOwner)
{
    if (!OtherAccount::available())
        GTEST_SKIP() << "servers of other accounts need the tests to run as root";
    mPipes.openToAll();
    // The first server makes the shared folder.
    close(createServer(kTraySddl));
    const std::string folder = mPipes.folder();

    // An instance of another account beside those of root: a client takes it.
    {
        ListenerAs other(OtherAccount::kUid, folder + "/other.sock");
        ASSERT_TRUE(other.listening());
        HANDLE client = openClient();
        EXPECT_NE(INVALID_HANDLE_VALUE, client);
        close(client);
        // Its socket stays when it ends: a dead server's socket is no instance.
        other.stop();
        EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }

    // What another account may leave in the shared folder is no instance:
    // a socket of root's given to the account, a link to a socket elsewhere,
    // and the guest account's server.
    const int planted = listenAt(folder + "/planted.sock");
    ASSERT_GE(planted, 0);
    ASSERT_EQ(0, ::chown((folder + "/planted.sock").c_str(), OtherAccount::kUid, OtherAccount::kGid));
    const int elsewhere = listenAt(mPipes.path() + "/elsewhere.sock");
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(0, ::symlink((mPipes.path() + "/elsewhere.sock").c_str(), (folder + "/link.sock").c_str()));
    ListenerAs guest(nobody(), folder + "/guest.sock");
    ASSERT_TRUE(guest.listening());
    EXPECT_EQ(INVALID_HANDLE_VALUE, openClient());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The refused servers were reached at most to see whose they are: no
    // byte came to them.
    for (int fd : {planted, elsewhere})
    {
        const int accepted = ::accept4(fd, nullptr, nullptr, 0);
        if (accepted >= 0)
        {
            char c = 0;
            EXPECT_LE(::recv(accepted, &c, 1, 0), 0);
            ::close(accepted);
        }
        ::close(fd);
    }
}

namespace
{
/// Socket pairs of the process's own, opened at once after a descriptor of
/// a pipe end was given up, so that they take its number if it is free;
/// closed with the object.
class FreshSockets
{
public:
    FreshSockets()
    {
        for (auto& pair : mPairs)
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                pair[0] = pair[1] = -1;
    }
    ~FreshSockets()
    {
        for (auto& pair : mPairs)
            for (int fd : pair)
                if (fd >= 0)
                    ::close(fd);
    }
    FreshSockets(const FreshSockets&) = delete;
    FreshSockets& operator=(const FreshSockets&) = delete;

    /// Whether any of them has a byte to read at either end.
    bool anyGotBytes() const
    {
        for (const auto& pair : mPairs)
            for (int fd : pair)
            {
                char c = 0;
                if (fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
                    return true;
            }
        return false;
    }

private:
    int mPairs[4][2] = {};
};
} // namespace

// A flush, a blocking write and a blocking read that wait on one thread while
// another disconnects the client or closes the handle: the call fails at
// once with the code that a pending operation gets in that case, and sends
// no byte to any socket that was opened meanwhile (a new client of another
// instance, sockets of the process's own), which may have taken the number
// of the socket the call waited on.
TEST_F(NamedPipeApiTest,
       ABlockingCallThatWaitsEndsWhenAnotherThreadDisconnectsOrClosesAndTouchesNoOtherSocket)
{
    enum class Call
    {
        Flush,
        Write,
        Read
    };
    const struct
    {
        const char* name;
        bool server;
        Call call;
        bool disconnect;
        DWORD error;
    } rows[] = {
        {"a flush of the server, disconnected", true, Call::Flush, true, ERROR_PIPE_NOT_CONNECTED},
        {"a write of the server, disconnected", true, Call::Write, true, ERROR_PIPE_NOT_CONNECTED},
        {"a read of the server, disconnected", true, Call::Read, true, ERROR_PIPE_NOT_CONNECTED},
        {"a flush of the server, closed", true, Call::Flush, false, ERROR_OPERATION_ABORTED},
        {"a write of the server, closed", true, Call::Write, false, ERROR_OPERATION_ABORTED},
        {"a read of the server, closed", true, Call::Read, false, ERROR_OPERATION_ABORTED},
        {"a flush of the client, closed", false, Call::Flush, false, ERROR_OPERATION_ABORTED},
        {"a write of the client, closed", false, Call::Write, false, ERROR_OPERATION_ABORTED},
        {"a read of the client, closed", false, Call::Read, false, ERROR_OPERATION_ABORTED},
    };
    // More than the socket takes: the write waits for a peer that never reads.
    const std::string large(8 << 20, 'x');
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        HANDLE server = INVALID_HANDLE_VALUE;
        HANDLE client = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(connectedPair(FILE_ATTRIBUTE_NORMAL, server, client));
        HANDLE other = createServer();
        ASSERT_NE(INVALID_HANDLE_VALUE, other);
        HANDLE caller = row.server ? server : client;
        DWORD written = 0;
        if (row.call == Call::Flush)
        {
            ASSERT_TRUE(WriteFile(caller, "answer", 6, &written, nullptr));
        }

        std::atomic<DWORD> callerId{0};
        std::atomic<bool> ended{false};
        BOOL result = TRUE;
        DWORD error = ERROR_SUCCESS;
        std::thread calling(
            [&]
            {
                callerId = GetCurrentThreadId();
                char buffer[8] = {};
                DWORD count = 0;
                switch (row.call)
                {
                case Call::Flush:
                    result = FlushFileBuffers(caller);
                    break;
                case Call::Write:
                    result =
                        WriteFile(caller, large.data(), static_cast<DWORD>(large.size()), &count, nullptr);
                    break;
                case Call::Read:
                    result = ReadFile(caller, buffer, sizeof buffer, &count, nullptr);
                    break;
                }
                error = GetLastError();
                ended = true;
            });
        ASSERT_TRUE(trevalk::test::waitFor([&] { return callerId.load() != 0; }));
        EXPECT_TRUE(trevalk::test::waitUntilBlocked(callerId)) << "the call waits";

        if (row.disconnect)
            EXPECT_TRUE(DisconnectNamedPipe(server));
        else
            close(caller);
        HANDLE newClient = openClient(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
        EXPECT_NE(INVALID_HANDLE_VALUE, newClient) << "another instance takes a new client";
        auto fresh = std::make_unique<FreshSockets>();
        const bool endedInTime =
            trevalk::test::waitFor([&] { return ended.load(); }, std::chrono::seconds(2));
        EXPECT_TRUE(endedInTime) << "the call still waits";
        EXPECT_FALSE(fresh->anyGotBytes()) << "a socket of the process's own got bytes";
        EXPECT_FALSE(hasBytes(newClient)) << "the new client got bytes";
        EXPECT_FALSE(hasBytes(other)) << "the new client's instance got bytes";
        if (!endedInTime)
        {
            // Whatever the call waits on goes, so that the test can go on.
            fresh.reset();
            for (HANDLE h : {server, client, other, newClient})
                closeIfKept(h);
        }
        calling.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(row.error, error);
        for (HANDLE h : {server, client, other, newClient})
            closeIfKept(h);
    }
}

namespace
{
/// Holds the thread of the next pending operation that is about to poll its
/// socket, until let go (5 s at most).
struct OperationHeld
{
    static void step(trevalk::platform::pipe::PipeEvent event)
    {
        if (event != trevalk::platform::pipe::PipeEvent::OperationPolls || !armed.exchange(false))
            return;
        held = true;
        trevalk::test::waitFor([] { return letGo.load(); });
        held = false;
    }
    static void arm()
    {
        held = false;
        letGo = false;
        armed = true;
    }

    static std::atomic<bool> armed, held, letGo;
};

std::atomic<bool> OperationHeld::armed, OperationHeld::held, OperationHeld::letGo;
} // namespace

// A disconnect waits for the operations that it ends. A read that starts
// while it waits, and takes the client that came meanwhile, is ended as they
// are, and does not keep the disconnect waiting for data.
TEST_F(NamedPipeApiTest, AReadThatStartsWhileADisconnectWaitsForThePendingConnectEndsWithIt)
{
    const PipeTest::PipeStepInPlace stepping(&OperationHeld::step);
    HANDLE server = createServer();
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // The connect's thread is held before it polls, so the disconnect waits for it.
    OperationHeld::arm();
    OVERLAPPED connecting = withEvent();
    EXPECT_FALSE(ConnectNamedPipe(server, &connecting));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(trevalk::test::waitFor([] { return OperationHeld::held.load(); }));

    std::atomic<DWORD> disconnecter{0};
    auto disconnecting = std::async(std::launch::async,
                                    [&]
                                    {
                                        disconnecter = GetCurrentThreadId();
                                        return DisconnectNamedPipe(server);
                                    });
    ASSERT_TRUE(trevalk::test::waitFor([&] { return disconnecter.load() != 0; }));
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(disconnecter)) << "the disconnect waits";
    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    OVERLAPPED reading = withEvent();
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, &reading));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError()) << "the read takes the client";
    OperationHeld::letGo = true;

    const bool returned = disconnecting.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the disconnect waits for the read that started meanwhile";
    if (!returned)
        close(client); // which ends the read
    EXPECT_TRUE(disconnecting.get());
    EXPECT_FALSE(GetOverlappedResult(server, &reading, &read, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(server, &connecting, &read, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
    EXPECT_EQ("<error 109>", readServer(client, 8)) << "the disconnect dropped the client it took";
}

// A connect that waits while a read on another thread takes a client that the
// descriptor denies: the instance's socket file passes to a new listening
// socket, and the old one is closed, perhaps before the connect's thread
// polled it, and its number taken by a socket of the process's own. The
// connect then waits on the new socket, and takes the next client.
TEST_F(NamedPipeApiTest, AConnectWaitsOnTheNewSocketWhenADeniedClientIsDroppedBeforeItPolls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a client as nobody needs the tests to run as root";
    mPipes.openToAll();
    const PipeTest::PipeStepInPlace stepping(&OperationHeld::step);
    HANDLE server = createServer();
    ASSERT_TRUE(DisconnectNamedPipe(server));
    ASSERT_EQ(1u, sockets().size());
    const std::string socketPath = sockets()[0];
    OperationHeld::arm();
    OVERLAPPED connecting = withEvent();
    EXPECT_FALSE(ConnectNamedPipe(server, &connecting));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(trevalk::test::waitFor([] { return OperationHeld::held.load(); }))
        << "the connect's thread took the socket";

    DeniedClient denied(socketPath);
    ASSERT_TRUE(denied.connected());
    // The read finds the instance offered, with a client waiting: it drops
    // the client and passes the socket file on.
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), GetLastError());
    EXPECT_TRUE(denied.dropped());
    std::unique_ptr<FreshSockets> fresh = std::make_unique<FreshSockets>();
    OperationHeld::letGo = true;
    ASSERT_TRUE(trevalk::test::waitFor([] { return !OperationHeld::held.load(); }));

    HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    const DWORD waited = WaitForSingleObject(connecting.hEvent, 2000);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited) << "the connect takes the client";
    EXPECT_FALSE(fresh->anyGotBytes());
    fresh.reset();
    if (waited != WAIT_OBJECT_0)
        CancelIoEx(server, &connecting);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &connecting, &bytes, TRUE));
}
