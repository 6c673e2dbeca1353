#include "KernelObject.h"

#include "HandleSeam.h"
#include "windows.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace trevalk
{
namespace platform
{

namespace
{
struct HandleTable
{
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Handle values step by 4 as on Windows and never come back; the first is
    // well away from NULL and INVALID_HANDLE_VALUE.
    std::uintptr_t next = 0x1000;
};

// Never destroyed: receive threads may still look handles up while static
// destructors run at process exit.
HandleTable& table()
{
    static HandleTable* instance = new HandleTable;
    return *instance;
}

std::uintptr_t key(HANDLE handle)
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::atomic<HandleInsertStep> gInsertStep{nullptr};
} // namespace

HandleInsertStep setHandleInsertStep(HandleInsertStep step)
{
    return gInsertStep.exchange(step);
}

KernelObject::~KernelObject() {}

bool KernelObject::closableByCloseHandle() const
{
    return true;
}

void KernelObject::onClose() {}

DWORD KernelObject::wait(DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE insertHandle(std::shared_ptr<KernelObject> object)
{
    if (const HandleInsertStep step = gInsertStep.load())
        step();
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> findHandle(HANDLE handle)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(key(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(key(handle));
    if (it == t.objects.end())
        return nullptr;
    std::shared_ptr<KernelObject> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

} // namespace platform
} // namespace trevalk

BOOL CloseHandle(HANDLE hObject)
{
    using namespace trevalk::platform;
    std::shared_ptr<KernelObject> object = findHandle(hObject);
    if (!object || !object->closableByCloseHandle())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Two threads closing one handle: only the one that takes it out closes it.
    if (!removeHandle(hObject))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try
    {
        object->onClose();
    }
    catch (...)
    {
        // No C++ exception leaves a call of this C interface; the handle is closed.
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    std::shared_ptr<trevalk::platform::KernelObject> object = trevalk::platform::findHandle(hHandle);
    if (!object)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait(dwMilliseconds);
}
