#include "NamedPipe.h"

#include "Foundation/ErrNo.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "sddl.h"

#include <algorithm>
#include <cstdlib>

namespace trevalk
{

namespace
{
// Only the reader driver asks the tray for the session key: the local system
// account, under which it runs, and the account that created the instance
// (owner rights) may open it. The DACL is protected and has no other allow
// entry, so every other account is refused; guests and anonymous logons are
// denied outright, even where the creator is one of them.
const char* const kSecurityDescriptor = "D:P(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;OW)";
const DWORD kServerWaitMs = 250;
const int kOpenAttempts = 1000;
const DWORD kOpenRetryPauseMs = 5;
const long kMostOpenAttempts = 1000000;

// How often waitForPipe tries to open the pipe: kOpenAttempts, unless the
// test setting TREVALK_PIPE_OPEN_ATTEMPTS names another count (1 to
// kMostOpenAttempts), so that a test that only passes through a missing
// pipe need not wait the whole 5 seconds.
int openAttempts()
{
    const char* value = std::getenv("TREVALK_PIPE_OPEN_ATTEMPTS");
    if (value == nullptr || *value == '\0')
        return kOpenAttempts;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (*end != '\0' || parsed < 1 || parsed > kMostOpenAttempts)
        return kOpenAttempts;
    return static_cast<int>(parsed);
}

// A manual-reset event for one overlapped call, closed when the call's scope
// ends (every path waits for the operation's end before it leaves).
class CallEvent
{
public:
    CallEvent() : mHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~CallEvent()
    {
        if (mHandle != nullptr)
            CloseHandle(mHandle);
    }
    CallEvent(const CallEvent&) = delete;
    CallEvent& operator=(const CallEvent&) = delete;

    HANDLE get() const { return mHandle; }

private:
    HANDLE mHandle;
};

OVERLAPPED overlappedFor(const CallEvent& event)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    return overlapped;
}
} // namespace

NamedPipe::NamedPipe(const std::string& pipeName, std::int32_t pipeMode)
    : logger("trevalk.NamedPipe"), mode(pipeMode), name(pipeName), handle(INVALID_HANDLE_VALUE)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::NamedPipe");
    init();
}

NamedPipe::~NamedPipe()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::~NamedPipe");
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

void NamedPipe::init()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::init");
    if (mode == SERVER_MODE)
        return initServerMode();
    if (mode == CLIENT_MODE)
        return initClientMode();
    TREVALK_THROW(logger, 7, InvalidParameterException, "trevalk::InvalidParameterException",
                  "invalid pipe mode");
}

void NamedPipe::initClientMode()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::initClientMode");
    // Overlapped like the server's end, so that a read can end after a
    // wait of its own instead of waiting for a peer that never writes.
    handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

void NamedPipe::initServerMode()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::initServerMode");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kSecurityDescriptor, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    handle = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                              PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &attributes);
    LocalFree(descriptor);
}

bool NamedPipe::isConnected() const
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::isConnected");
    TREVALK_RETURN(logger, "bool", handle != INVALID_HANDLE_VALUE);
}

void NamedPipe::waitForPipe()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::waitForPipe");
    const int attempts = openAttempts();
    for (int attempt = 0; attempt < attempts && !isConnected(); ++attempt)
    {
        Sleep(kOpenRetryPauseMs);
        init();
    }
    if (!isConnected())
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", "named pipe not available");
}

void NamedPipe::waitForClient()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::waitForClient");
    CallEvent event;
    OVERLAPPED overlapped = overlappedFor(event);
    if (ConnectNamedPipe(handle, &overlapped))
        return;
    const ErrNo error = ErrNo::lastError();
    if (error.getCode() == ERROR_PIPE_CONNECTED)
        return;
    if (error.getCode() != ERROR_IO_PENDING)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                      "connect to named pipe failed '" + error.getMessage() + "'");

    const DWORD waited = WaitForSingleObject(event.get(), kServerWaitMs);
    DWORD ignored = 0;
    if (waited == WAIT_OBJECT_0)
    {
        // The connect ended; it may have ended with an error.
        if (GetOverlappedResult(handle, &overlapped, &ignored, FALSE))
            return;
        const ErrNo failed = ErrNo::lastError();
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                      "connect to named pipe failed '" + failed.getMessage() + "'");
    }
    CancelIoEx(handle, &overlapped);
    const BOOL connected = GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
    const ErrNo ended = ErrNo::lastError();
    if (waited != WAIT_TIMEOUT)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", "waiting for client connect failed");
    if (connected)
        return;
    if (ended.getCode() != ERROR_OPERATION_ABORTED)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                      "connect to named pipe failed '" + ended.getMessage() + "'");
    TREVALK_THROW(logger, 7, TimeoutException, "trevalk::TimeoutException",
                  "waiting for client connect timeout");
}

void NamedPipe::disconnectClient()
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::disconnectClient");
    DisconnectNamedPipe(handle);
}

void NamedPipe::transmit(std::string data)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::transmit");
    transmit(std::move(data), std::chrono::steady_clock::now(), std::function<bool()>());
    TREVALK_LOG_RETURN_VOID(logger);
}

void NamedPipe::transmit(std::string data, std::chrono::steady_clock::time_point start,
                         const std::function<bool()>& stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::transmit");
    if (data.empty())
        TREVALK_THROW(logger, 7, InvalidParameterException, "trevalk::InvalidParameterException",
                      "data has zero length");
    waitForPipe();
    // Sizes only: the bytes may carry a session key.
    TREVALK_LOG(logger, 8, "writing " + std::to_string(data.size()) + " bytes");
    DWORD written = 0;
    CallEvent event;
    OVERLAPPED overlapped = overlappedFor(event);
    if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, &overlapped))
    {
        const ErrNo error = ErrNo::lastError();
        if (error.getCode() != ERROR_IO_PENDING)
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", error.getMessage());
        // Pending until the peer has read the bytes (or the pipe has taken
        // them, where it buffers): a peer that does not read would hold the
        // write, and with it this end's thread and the connection.
        awaitWrite(overlapped, start + std::chrono::seconds(kWriteCompletionSeconds), stopped);
    }
    // The write has ended: the flush returns once the peer has read what the
    // pipe may still hold.
    FlushFileBuffers(handle);
    TREVALK_LOG_RETURN_VOID(logger);
}

void NamedPipe::awaitWrite(OVERLAPPED& overlapped, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& stopped)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::awaitWrite");
    DWORD written = 0;
    for (;;)
    {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD slice =
            left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), kServerWaitMs));
        const DWORD waited = WaitForSingleObject(overlapped.hEvent, slice);
        if (waited == WAIT_OBJECT_0)
        {
            if (GetOverlappedResult(handle, &overlapped, &written, FALSE))
                return;
            const ErrNo failed = ErrNo::lastError();
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", failed.getMessage());
        }
        const bool late = std::chrono::steady_clock::now() >= deadline;
        const bool stop = !late && stopped && stopped();
        if (waited == WAIT_TIMEOUT && !late && !stop)
            continue;

        CancelIoEx(handle, &overlapped);
        const BOOL completed = GetOverlappedResult(handle, &overlapped, &written, TRUE);
        const ErrNo ended = ErrNo::lastError();
        if (waited != WAIT_TIMEOUT)
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", "write to named pipe failed");
        // The peer read the last bytes while the write was being ended.
        if (completed)
            return;
        if (ended.getCode() != ERROR_OPERATION_ABORTED)
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", ended.getMessage());
        if (late)
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                          "write to named pipe not complete within " +
                              std::to_string(kWriteCompletionSeconds) + " seconds");
        TREVALK_THROW(logger, 7, CanceledException, "trevalk::CanceledException",
                      "write to named pipe not complete: transmit stopped");
    }
}

void NamedPipe::transmit(Byte value)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::transmit");
    transmit(std::string(1, static_cast<char>(value)));
    TREVALK_LOG_RETURN_VOID(logger);
}

void NamedPipe::transmit(const Serializable& message)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::transmit");
    transmit(message.serialize());
    TREVALK_LOG_RETURN_VOID(logger);
}

std::string NamedPipe::receive(std::size_t size)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::receive");
    waitForPipe();
    std::string buffer(size, '\0');
    CallEvent event;
    OVERLAPPED overlapped = overlappedFor(event);
    DWORD read = 0;
    if (ReadFile(handle, &buffer[0], static_cast<DWORD>(size), &read, &overlapped))
    {
        buffer.resize(read);
        TREVALK_LOG(logger, 8, returnLine("std::string", "buffer", notShownText(buffer.size())));
        return buffer;
    }
    const ErrNo error = ErrNo::lastError();
    if (error.getCode() != ERROR_IO_PENDING)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                      "read from named pipe failed '" + error.getMessage() + "'");

    const DWORD waited = WaitForSingleObject(event.get(), kServerWaitMs);
    if (waited == WAIT_OBJECT_0)
    {
        // The read ended; an end with an error (the client closed its end)
        // is no empty success.
        if (!GetOverlappedResult(handle, &overlapped, &read, FALSE))
        {
            const ErrNo failed = ErrNo::lastError();
            TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                          "read from named pipe failed '" + failed.getMessage() + "'");
        }
        buffer.resize(read);
        TREVALK_LOG(logger, 8, returnLine("std::string", "buffer", notShownText(buffer.size())));
        return buffer;
    }
    CancelIoEx(handle, &overlapped);
    const BOOL completed = GetOverlappedResult(handle, &overlapped, &read, TRUE);
    const ErrNo ended = ErrNo::lastError();
    if (waited != WAIT_TIMEOUT)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException", "read from named pipe failed");
    if (completed && read > 0)
    {
        buffer.resize(read);
        TREVALK_LOG(logger, 8, returnLine("std::string", "buffer", notShownText(buffer.size())));
        return buffer;
    }
    if (!completed && ended.getCode() != ERROR_OPERATION_ABORTED)
        TREVALK_THROW(logger, 7, IOException, "trevalk::IOException",
                      "read from named pipe failed '" + ended.getMessage() + "'");
    TREVALK_THROW(logger, 7, TimeoutException, "trevalk::TimeoutException", "read from named pipe timeout");
}

std::string NamedPipe::tranceive(std::string data, std::size_t size)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::tranceive");
    transmit(std::move(data));
    std::string answer = receive(size);
    TREVALK_LOG(logger, 8, returnLine("std::string", "answer", notShownText(answer.size())));
    return answer;
}

std::string NamedPipe::tranceive(const Serializable& message, std::size_t size)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::NamedPipe::tranceive");
    std::string answer = tranceive(message.serialize(), size);
    TREVALK_LOG(logger, 8, returnLine("std::string", "answer", notShownText(answer.size())));
    return answer;
}

} // namespace trevalk
