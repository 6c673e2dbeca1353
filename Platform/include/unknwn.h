// The COM base interfaces: IUnknown and IClassFactory, with their interface ids.
//
// Interfaces are C++ classes of pure virtual methods, so an object made in the
// driver library and one made in the host share one layout when both are built
// by the same compiler. There is no marshalling: every object lives in the
// process that uses it.
#pragma once

#include "winerror.h"
#include "wintypes.h"

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

/// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/// The root of every interface. QueryInterface hands out a pointer with one
/// reference added (E_NOINTERFACE and a null pointer for an interface the
/// object does not implement, E_POINTER without an out pointer); Release
/// returns the count left and destroys the object at zero.
class IUnknown
{
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

/// Makes the objects of one class. CreateInstance fails with
/// CLASS_E_NOAGGREGATION when an outer object is given.
class IClassFactory : public IUnknown
{
public:
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    STDMETHOD(LockServer)(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

namespace trevalk::platform::com
{
/// The interface id of an interface type: specialised beside each interface
/// declaration, used where code names the interface by its type.
template <class Interface> struct InterfaceId;

template <> struct InterfaceId<IUnknown>
{
    static constexpr const IID& value = IID_IUnknown;
};
template <> struct InterfaceId<IClassFactory>
{
    static constexpr const IID& value = IID_IClassFactory;
};
} // namespace trevalk::platform::com
