// The base of the active template library that a driver library's COM server
// is written with: the multi-threaded model's interlocked counting, the smart
// pointer CComPtr, the object map and the DLL module CAtlDllModuleT behind
// DllMain and DllGetClassObject.
//
// Header only, like comserver.h (whose class factory the module hands out):
// each library that uses it has its own object map.
#pragma once

#include "comserver.h"
#include "unknwn.h"

#include <atomic>
#include <new>
#include <utility>

namespace ATL
{
/// Reference counts for objects that any thread may use: interlocked.
class CComMultiThreadModel
{
public:
    using Counter = std::atomic<ULONG>;
    /// The count after adding one.
    static ULONG Increment(Counter& count) { return ++count; }
    /// The count after taking one away.
    static ULONG Decrement(Counter& count) { return --count; }
};

/// Holds one reference to an interface: construction from a pointer and
/// copies add one, destruction and Release give it back. p is the pointer.
template <class T> class CComPtr
{
public:
    CComPtr() = default;
    CComPtr(T* lp) : p(lp)
    {
        if (p != nullptr)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    CComPtr& operator=(CComPtr other) noexcept
    {
        std::swap(p, other.p);
        return *this;
    }
    CComPtr& operator=(T* lp) { return *this = CComPtr(lp); }
    ~CComPtr() { Release(); }

    operator T*() const { return p; }
    T& operator*() const { return *p; }
    T* operator->() const { return p; }
    bool operator!() const { return p == nullptr; }
    /// The address for an out parameter that hands over a reference; the
    /// reference held before is given back first.
    T** operator&()
    {
        Release();
        return &p;
    }

    /// Gives the reference back and leaves the pointer empty.
    void Release()
    {
        if (T* old = std::exchange(p, nullptr))
            old->Release();
    }
    /// Takes over a reference that the caller holds (giving back the one held).
    void Attach(T* other)
    {
        Release();
        p = other;
    }
    /// Hands the reference to the caller.
    T* Detach() { return std::exchange(p, nullptr); }
    /// A reference of the caller's own in *target; E_POINTER without target.
    HRESULT CopyTo(T** target) const
    {
        if (target == nullptr)
            return E_POINTER;
        *target = p;
        if (p != nullptr)
            p->AddRef();
        return S_OK;
    }
    /// QueryInterface on the held object for the interface Q.
    template <class Q> HRESULT QueryInterface(Q** target) const
    {
        return p->QueryInterface(trevalk::platform::com::InterfaceId<Q>::value,
                                 reinterpret_cast<void**>(target));
    }

    T* p = nullptr;
};

/// One class of the module's object map: its class id and the creator that
/// its class factory calls. Each entry adds itself to the map when it is
/// constructed (OBJECT_ENTRY_AUTO makes one at namespace scope).
class CAtlObjectMapEntry
{
public:
    using Creator = trevalk::platform::com::ClassFactory::Creator;

    CAtlObjectMapEntry(const CLSID& clsid, Creator creator)
        : m_clsid(clsid), m_creator(creator), m_next(first())
    {
        first() = this;
    }
    CAtlObjectMapEntry(const CAtlObjectMapEntry&) = delete;
    CAtlObjectMapEntry& operator=(const CAtlObjectMapEntry&) = delete;

    /// The entry for rclsid; nullptr for a class that is not in the map.
    static const CAtlObjectMapEntry* find(REFCLSID rclsid)
    {
        for (const CAtlObjectMapEntry* entry = first(); entry != nullptr; entry = entry->m_next)
        {
            if (entry->m_clsid == rclsid)
                return entry;
        }
        return nullptr;
    }
    Creator creator() const { return m_creator; }

private:
    // A list of static objects: no allocation, nothing to tear down.
    static CAtlObjectMapEntry*& first()
    {
        static CAtlObjectMapEntry* head = nullptr;
        return head;
    }

    const CLSID& m_clsid;
    Creator m_creator;
    CAtlObjectMapEntry* m_next;
};

/// The module of a COM server library, T being the library's own module class
/// (derived from this). DllMain answers TRUE for every reason;
/// DllGetClassObject hands out the class factory of a class in the object map.
template <class T> class CAtlDllModuleT
{
public:
    BOOL DllMain(DWORD dwReason, LPVOID lpReserved)
    {
        (void)dwReason;
        (void)lpReserved;
        return TRUE;
    }

    /// The class factory for rclsid queried for riid: CLASS_E_CLASSNOTAVAILABLE
    /// for a class that is not in the map, E_POINTER without an out pointer,
    /// E_OUTOFMEMORY when the factory cannot be made.
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        const CAtlObjectMapEntry* entry = CAtlObjectMapEntry::find(rclsid);
        if (entry == nullptr)
            return CLASS_E_CLASSNOTAVAILABLE;
        return trevalk::platform::com::queryClassFactory(entry->creator(), riid, ppv);
    }

protected:
    CAtlDllModuleT() = default;
};
} // namespace ATL

using namespace ATL;
