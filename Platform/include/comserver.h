// The in-process COM server support that a driver library's module needs:
// reference-counted objects with their interface table, a smart pointer, the
// class factory and the module's object map behind DllGetClassObject.
//
// Header only, so that each library that uses it (the driver, the framework
// host) has its own copy and no state is shared between them.
#pragma once

#include "unknwn.h"

#include <atomic>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace trevalk::platform::com
{
/// A COM object implementing the given interfaces. The count is interlocked
/// and starts at 1: the creator holds the first reference. The object is
/// deleted when the last reference is released. QueryInterface knows
/// IUnknown and each listed interface.
template <class... Interfaces> class ComObject : public Interfaces...
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        if (riid == IID_IUnknown)
            *ppvObject = identity();
        else
            ((*ppvObject == nullptr && riid == InterfaceId<Interfaces>::value
                  ? (void)(*ppvObject = static_cast<Interfaces*>(this))
                  : (void)0),
             ...);
        if (*ppvObject == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }

    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    /// The object's IUnknown, the same pointer for every interface.
    IUnknown* identity() { return static_cast<FirstInterface*>(this); }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

private:
    template <class First, class...> struct Head
    {
        using type = First;
    };
    using FirstInterface = typename Head<Interfaces...>::type;

    std::atomic<ULONG> m_references{1};
};

/// Holds one reference to an interface; copies add one, destruction releases.
template <class T> class ComPtr
{
public:
    ComPtr() = default;
    /// Takes over a reference that the caller already holds.
    static ComPtr attach(T* pointer)
    {
        ComPtr result;
        result.m_pointer = pointer;
        return result;
    }
    /// Adds a reference of its own.
    explicit ComPtr(T* pointer) : m_pointer(pointer)
    {
        if (m_pointer != nullptr)
            m_pointer->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.m_pointer) {}
    ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset()
    {
        if (T* old = std::exchange(m_pointer, nullptr))
            old->Release();
    }
    /// The address for an out parameter that hands over a reference; the
    /// reference held before is released first.
    T** put()
    {
        reset();
        return &m_pointer;
    }
    /// Hands the reference to the caller.
    T* detach() { return std::exchange(m_pointer, nullptr); }

    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    bool operator==(const ComPtr& other) const { return m_pointer == other.m_pointer; }

    /// QueryInterface on the held object; empty when it has no such interface.
    template <class U> ComPtr<U> query() const
    {
        ComPtr<U> result;
        if (m_pointer != nullptr)
            m_pointer->QueryInterface(InterfaceId<U>::value, reinterpret_cast<void**>(result.put()));
        return result;
    }

private:
    T* m_pointer = nullptr;
};

/// Creates a T with its default constructor and queries it for riid. An
/// exception of the constructor does not leave: std::bad_alloc gives
/// E_OUTOFMEMORY, any other E_FAIL.
template <class T> HRESULT createInstance(REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    T* object = nullptr;
    try
    {
        object = new T();
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        return E_FAIL;
    }
    const HRESULT result = object->QueryInterface(riid, ppvObject);
    object->Release();
    return result;
}

/// The class factory of one class: creates its objects with its creator.
class ClassFactory : public ComObject<IClassFactory>
{
public:
    using Creator = HRESULT (*)(REFIID, void**);
    explicit ClassFactory(Creator creator) : m_creator(creator) {}

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (ppvObject != nullptr)
            *ppvObject = nullptr;
        if (pUnkOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        return m_creator(riid, ppvObject);
    }

    STDMETHODIMP LockServer(BOOL fLock) override
    {
        (void)fLock;
        return S_OK;
    }

private:
    Creator m_creator;
};

/// A new class factory of creator queried for riid into *ppv (null on
/// failure): E_OUTOFMEMORY when it cannot be made, else QueryInterface's answer.
inline HRESULT queryClassFactory(ClassFactory::Creator creator, REFIID riid, LPVOID* ppv)
{
    ClassFactory* factory = new (std::nothrow) ClassFactory(creator);
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

/// One entry of a module's object map.
struct ObjectEntry
{
    const CLSID* clsid;
    ClassFactory::Creator creator;
};

/// A module (the library) with its object map. DllMain answers TRUE for every
/// reason; DllGetClassObject hands out a class factory of a mapped class.
class ComModule
{
public:
    ComModule(std::initializer_list<ObjectEntry> objectMap) : m_objectMap(objectMap) {}

    BOOL DllMain(DWORD reason, LPVOID reserved)
    {
        (void)reason;
        (void)reserved;
        return TRUE;
    }

    /// The class factory for rclsid queried for riid; CLASS_E_CLASSNOTAVAILABLE
    /// for a class that is not in the map, E_POINTER without an out pointer.
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        for (const ObjectEntry& entry : m_objectMap)
        {
            if (*entry.clsid != rclsid)
                continue;
            return queryClassFactory(entry.creator, riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

private:
    std::vector<ObjectEntry> m_objectMap;
};
} // namespace trevalk::platform::com
