// The COM object classes of the active template library: the object root with
// its reference count, the interface map (BEGIN_COM_MAP, COM_INTERFACE_ENTRY,
// END_COM_MAP), CComObject that makes a class with a map a complete object,
// CComCoClass for a class with a class id, and OBJECT_ENTRY_AUTO that puts such
// a class into the module's object map.
//
// A class is written as
//     class CThing : public CComObjectRootEx<CComMultiThreadModel>, public IFirst, public ISecond
//     {
//     public:
//         BEGIN_COM_MAP(CThing)
//         COM_INTERFACE_ENTRY(IFirst)
//         COM_INTERFACE_ENTRY(ISecond)
//         END_COM_MAP()
//         ...
//     };
// and made with CComObject<CThing>::CreateInstance. A map has at least one
// entry; the first is the object's IUnknown.
#pragma once

#include "atlbase.h"
#include "unknwn.h"

#include <exception>
#include <new>

namespace ATL
{
/// One entry of a class's interface map: the interface id and the object's
/// pointer of that interface, as void* (what QueryInterface hands out) and as
/// its IUnknown.
template <class T> struct CComMapEntry
{
    const IID* iid;
    void* (*pointer)(T* object);
    IUnknown* (*unknown)(T* object);
};

/// The root of a COM object: its reference count, counted by the thread model,
/// and the interface map's QueryInterface. The count starts at 0; whoever
/// creates the object takes the first reference.
template <class ThreadModel> class CComObjectRootEx
{
public:
    ULONG InternalAddRef() { return ThreadModel::Increment(m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(m_dwRef); }

    /// QueryInterface over the map of object (ending with an entry without
    /// id): IUnknown is the first entry's; each entry's interface adds a
    /// reference; E_NOINTERFACE (and a null pointer) for any other id,
    /// E_POINTER without an out pointer.
    template <class T>
    static HRESULT InternalQueryInterface(T* object, const CComMapEntry<T>* entries, REFIID iid,
                                          void** ppvObject)
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        IUnknown* unknown = nullptr;
        if (iid == IID_IUnknown)
        {
            unknown = entries[0].unknown(object);
            *ppvObject = entries[0].pointer(object);
        }
        for (const CComMapEntry<T>* entry = entries; unknown == nullptr && entry->iid != nullptr; ++entry)
        {
            if (*entry->iid != iid)
                continue;
            unknown = entry->unknown(object);
            *ppvObject = entry->pointer(object);
        }
        if (unknown == nullptr)
            return E_NOINTERFACE;
        unknown->AddRef();
        return S_OK;
    }

protected:
    CComObjectRootEx() = default;
    virtual ~CComObjectRootEx() = default;
    CComObjectRootEx(const CComObjectRootEx&) = delete;
    CComObjectRootEx& operator=(const CComObjectRootEx&) = delete;

private:
    typename ThreadModel::Counter m_dwRef{0};
};

/// A complete COM object of Base (a class with an object root and an
/// interface map): IUnknown's methods over the root and the map. The object
/// deletes itself when its last reference is given back.
template <class Base> class CComObject : public Base
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override
    {
        return this->ComMapQueryInterface(riid, ppvObject);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = this->InternalRelease();
        if (left == 0)
            delete this;
        return left;
    }

    /// A new object with a count of 0 in *pp (the caller takes the first
    /// reference). No exception of Base's constructor leaves: std::bad_alloc
    /// gives E_OUTOFMEMORY, any other E_FAIL, each with a null *pp; E_POINTER
    /// without pp.
    static HRESULT CreateInstance(CComObject<Base>** pp)
    {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        try
        {
            *pp = new CComObject<Base>();
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
        catch (...)
        {
            return E_FAIL;
        }
        return S_OK;
    }
};

/// The creator that a class factory calls for T (a CComObject): a new object
/// queried for riid, deleted again when it has no such interface.
template <class T> class CComCreator
{
public:
    static HRESULT CreateInstance(REFIID riid, void** ppvObject)
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        T* object = nullptr;
        const HRESULT created = T::CreateInstance(&object);
        if (FAILED(created))
            return created;
        object->AddRef();
        const HRESULT result = object->QueryInterface(riid, ppvObject);
        object->Release();
        return result;
    }
};

/// A class with a class id, which its class factory makes as a CComObject<T>.
template <class T, const CLSID* pclsid> class CComCoClass
{
public:
    using _CreatorClass = CComCreator<CComObject<T>>;
    static const CLSID& GetObjectCLSID() { return *pclsid; }
};
} // namespace ATL

/// Opens the interface map of class x: each COM_INTERFACE_ENTRY adds one
/// interface; END_COM_MAP closes it and leaves IUnknown's methods to
/// CComObject.
#define BEGIN_COM_MAP(x)                                                                                     \
public:                                                                                                      \
    using ComMapClass = x;                                                                                   \
    HRESULT ComMapQueryInterface(REFIID iid, void** ppvObject)                                               \
    {                                                                                                        \
        return InternalQueryInterface(this, ComMapEntries(), iid, ppvObject);                                \
    }                                                                                                        \
    /** The object's IUnknown: that of the first entry. */                                                   \
    IUnknown* GetUnknown()                                                                                   \
    {                                                                                                        \
        return ComMapEntries()[0].unknown(this);                                                             \
    }                                                                                                        \
    static const ::ATL::CComMapEntry<x>* ComMapEntries()                                                     \
    {                                                                                                        \
        static const ::ATL::CComMapEntry<x> entries[] = {
#define COM_INTERFACE_ENTRY(I)                                                                               \
    {&::trevalk::platform::com::InterfaceId<I>::value,                                                       \
     [](ComMapClass* object) -> void* { return static_cast<I*>(object); },                                   \
     [](ComMapClass* object) -> IUnknown* { return static_cast<I*>(object); }},
#define END_COM_MAP()                                                                                        \
    {                                                                                                        \
        nullptr, nullptr, nullptr                                                                            \
    }                                                                                                        \
    }                                                                                                        \
    ;                                                                                                        \
    return entries;                                                                                          \
    }                                                                                                        \
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override = 0;                                   \
    STDMETHOD_(ULONG, AddRef)() override = 0;                                                                \
    STDMETHOD_(ULONG, Release)() override = 0;

/// Puts class x (a CComCoClass, named without its namespace) into the module's
/// object map under clsid. At namespace scope, once per class.
#define OBJECT_ENTRY_AUTO(clsid, x)                                                                          \
    static const ::ATL::CAtlObjectMapEntry objectMapEntry_##x(clsid, &x::_CreatorClass::CreateInstance);
