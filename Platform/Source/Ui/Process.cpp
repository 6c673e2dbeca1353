// Threads, the program's module and the user name.
#include "../Handle/KernelObject.h"

#include "windows.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace
{

// A thread handle: signalled, with the exit code, once the thread has ended.
class ThreadObject : public KernelObject
{
public:
    // Called once by the thread's wrapper with start's return value. It sets the state under the
    // lock and then wakes every waiter after releasing it.
    void finish(DWORD exitCode)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            exitCode_ = exitCode;
            ended_ = true;
        }
        endedCondition_.notify_all();
    }

    DWORD exitCode()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Reports STILL_ACTIVE until finish has run.
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }

    DWORD wait(DWORD milliseconds) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate forms recheck ended_ after spurious wakeups and return at once for a
        // thread that has already ended. A finite wait gives WAIT_TIMEOUT only if the thread is
        // still running when the time is up.
        auto isEnded = [this] { return ended_; };
        if (milliseconds == INFINITE)
        {
            endedCondition_.wait(guard, isEnded);
            return WAIT_OBJECT_0;
        }
        return endedCondition_.wait_for(guard, std::chrono::milliseconds(milliseconds), isEnded)
                   ? WAIT_OBJECT_0
                   : WAIT_TIMEOUT;
    }

private:
    std::mutex lock_;
    std::condition_variable endedCondition_;
    bool ended_ = false;
    DWORD exitCode_ = 0;
};

// The program's module handle: a fixed value that no other handle of the
// layer takes.
HMODULE const kProgramModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x400000));

} // namespace
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId)
{
    // The security attributes and stack size are ignored; the thread starts immediately and runs
    // detached.
    if (start == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & CREATE_SUSPENDED)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    // The new thread reports its id through a state both threads own: the
    // creator may return as soon as it sees the id, while the new thread is
    // still inside notify_all().
    struct IdReport
    {
        std::mutex lock;
        std::condition_variable known;
        DWORD id = 0;
    };
    auto report = std::make_shared<IdReport>();
    try
    {
        std::thread(
            [object, start, parameter, report]
            {
                {
                    std::lock_guard<std::mutex> guard(report->lock);
                    // The id is read on the new thread itself. The creator waits for a nonzero id,
                    // so this depends on GetCurrentThreadId never giving 0.
                    report->id = GetCurrentThreadId();
                }
                report->known.notify_all();
                // The object becomes signalled only after start returns, with that return value as
                // the exit code.
                object->finish(start(parameter));
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // std::thread throws system_error when no thread can be started; that case is reported as
        // out of memory.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id = 0;
    {
        std::unique_lock<std::mutex> guard(report->lock);
        // Blocks until the new thread has stored its id, so threadId receives a real id before the
        // handle is returned.
        report->known.wait(guard, [&report] { return report->id != 0; });
        id = report->id;
    }
    if (threadId != nullptr)
        *threadId = id;
    return insertHandle(object);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    auto object = findHandleAs<ThreadObject>(thread);
    // A null exitCode pointer is reported as ERROR_INVALID_HANDLE, the same as an unknown handle.
    if (!object || exitCode == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->exitCode();
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    // Only the null name, which means the program itself, is known; every named module is not
    // found.
    if (moduleName == nullptr)
        return kProgramModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    // Accepts null or kProgramModule, both meaning the program's own executable, whose path is
    // read from /proc/self/exe.
    if (module != nullptr && module != kProgramModule)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::vector<char> path(4096);
    // readlink does not add a terminator, so one byte is kept free and length is used to place the
    // zero.
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length < 0)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (size == 0 || fileName == nullptr)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const DWORD wanted = static_cast<DWORD>(length);
    // A buffer that is too small gets the truncated path plus its terminator, and the call returns
    // size. For example, a 20-character path with size 8 copies 7 characters and a zero, then
    // returns 8.
    if (wanted >= size)
    {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.data(), wanted);
    fileName[wanted] = '\0';
    SetLastError(ERROR_SUCCESS);
    return wanted;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::string name;
    // When the password database has no entry for the effective uid, the numeric uid is used as
    // the name.
    if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
        name = found->pw_name;
    else
        name = std::to_string(geteuid());
    // needed counts the terminating zero, so user "ab" needs 3. With a null or short buffer, size
    // is set to that count and FALSE is returned.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed)
    {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return TRUE;
}
