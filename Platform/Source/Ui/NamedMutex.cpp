// Mutexes: ownership within the process; a named mutex's existence across
// processes through a lock file of the session folder.
#include "../Handle/KernelObject.h"
#include "../Text/HexDigits.h"
#include "Session.h"

#include "windows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace trevalk
{
namespace platform
{
namespace
{

// The ownership of one mutex, shared by every handle of it in the process.
struct Ownership
{
    std::mutex lock;
    std::condition_variable released;
    DWORD owner = 0;
    int count = 0;
};

class MutexObject : public KernelObject
{
public:
    MutexObject(std::shared_ptr<Ownership> ownership, int lockFile)
        : ownership_(std::move(ownership)), lockFile_(lockFile)
    {
    }
    ~MutexObject() override { closeLockFile(); }

    DWORD wait(DWORD milliseconds) override
    {
        Ownership& o = *ownership_;
        const DWORD self = GetCurrentThreadId();
        std::unique_lock<std::mutex> guard(o.lock);
        auto isFree = [&o, self] { return o.count == 0 || o.owner == self; };
        if (milliseconds == INFINITE)
            o.released.wait(guard, isFree);
        else if (!o.released.wait_for(guard, std::chrono::milliseconds(milliseconds), isFree))
            return WAIT_TIMEOUT;
        o.owner = self;
        ++o.count;
        return WAIT_OBJECT_0;
    }

    bool release()
    {
        Ownership& o = *ownership_;
        {
            std::lock_guard<std::mutex> guard(o.lock);
            if (o.count == 0 || o.owner != GetCurrentThreadId())
                return false;
            if (--o.count > 0)
                return true;
            o.owner = 0;
        }
        o.released.notify_all();
        return true;
    }

    void onClose() override { closeLockFile(); }

private:
    void closeLockFile()
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        if (lockFile_ >= 0)
            close(lockFile_);
        lockFile_ = -1;
    }

    std::shared_ptr<Ownership> ownership_;
    std::mutex fileLock_;
    int lockFile_;
};

// The ownership of a named mutex that has handles open in this process.
std::shared_ptr<Ownership> ownershipOf(const std::string& name)
{
    static std::mutex* lock = new std::mutex;
    static auto* named = new std::map<std::string, std::weak_ptr<Ownership>>;
    std::lock_guard<std::mutex> guard(*lock);
    auto existing = (*named)[name].lock();
    if (existing)
        return existing;
    auto made = std::make_shared<Ownership>();
    (*named)[name] = made;
    return made;
}

// A file name for a mutex name: letters, digits, '-', '_' and '.' stay, every
// other byte becomes %XX, so no name reaches outside the session folder.
std::string fileNameOf(const std::string& name)
{
    std::string result;
    for (unsigned char c : name)
    {
        if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !result.empty()))
        {
            result += static_cast<char>(c);
            continue;
        }
        result += '%';
        appendHex(result, c, 2, HexCase::Upper);
    }
    return result;
}

// Opens the mutex's lock file and holds a shared lock on it for as long as
// the handle is open. created tells whether nobody held one before: that test
// and the change to the shared lock are done under the exclusive lock of a
// guard file, so two processes never both see a new mutex.
int openLockFile(const std::string& name, bool& created)
{
    const std::string folder = ui::sessionFolder();
    if (folder.empty())
        return -1;
    const std::string base = folder + "/mutex-" + fileNameOf(name);
    const int guardFile = open((base + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (guardFile < 0)
        return -1;
    if (flock(guardFile, LOCK_EX) != 0)
    {
        close(guardFile);
        return -1;
    }
    const int lockFile = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFile >= 0)
    {
        created = flock(lockFile, LOCK_EX | LOCK_NB) == 0;
        flock(lockFile, LOCK_SH);
    }
    close(guardFile);
    return lockFile;
}

} // namespace
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
    bool created = true;
    int lockFile = -1;
    if (lpName != nullptr)
    {
        lockFile = openLockFile(lpName, created);
        if (lockFile < 0)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    auto object = std::make_shared<MutexObject>(
        lpName != nullptr ? ownershipOf(lpName) : std::make_shared<Ownership>(), lockFile);
    if (bInitialOwner && created)
        object->wait(INFINITE);
    HANDLE handle = insertHandle(object);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    auto object = findHandleAs<MutexObject>(hMutex);
    if (!object)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->release())
    {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
