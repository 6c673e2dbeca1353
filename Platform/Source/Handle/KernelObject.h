// The objects behind HANDLE values, shared by every area of the layer.
//
// A handle is an opaque number that maps to a KernelObject in one process-wide
// table. Numbers are never reused, so a closed or made-up handle is always
// recognised as invalid instead of reaching another object. Each area adds its
// own kind by deriving from KernelObject (events in Sync/, BLE devices in
// Bluetooth/, pipe ends in Pipe/, key handles in KeyStorage/, mutexes and
// processes in Ui/) and finds its objects
// again with findHandleAs<Kind>, which also checks the kind.
#pragma once

#include "wintypes.h"

#include <memory>

namespace trevalk
{
namespace platform
{

class KernelObject
{
public:
    virtual ~KernelObject();

    /// Whether CloseHandle may close this kind; false for handles that have a
    /// release call of their own (for example BLE event registrations).
    virtual bool closableByCloseHandle() const;

    /// Called once by CloseHandle, on the closing thread, after the handle has
    /// left the table: release what the object holds and wake its waiters.
    /// Calls already running on the object keep it alive until they return.
    virtual void onClose();

    /// WaitForSingleObject on this object. The default refuses the wait
    /// (WAIT_FAILED, ERROR_INVALID_HANDLE): only waitable kinds override it.
    virtual DWORD wait(DWORD milliseconds);
};

/// Enters the object into the table and returns its new handle.
/// std::bad_alloc when the table cannot grow; the object is then not entered.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);

/// The object of an open handle, or null.
std::shared_ptr<KernelObject> findHandle(HANDLE handle);

/// The object of an open handle when it is of the given kind, or null.
template <class Kind> std::shared_ptr<Kind> findHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<Kind>(findHandle(handle));
}

/// Takes the handle out of the table and returns its object (null when the
/// handle was not open). Does not call onClose.
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

} // namespace platform
} // namespace trevalk
