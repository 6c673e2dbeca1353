/*
 * Checks the ATL-style COM layer: making objects with CComObject, answering QueryInterface from a
 * COM map, serving classes through a module's object map and its class factories, and counting
 * references with CComPtr. CTwoFaces maps two interfaces and counts its live instances in alive.
 * CFailing throws from its constructor whenever nextThrow names an exception. Both globals are
 * shared by every test, so each test must end with alive back at 0 and nextThrow at Nothing.
 * references reads a reference count without changing it.
 */
#include "atlcom.h"
#include "atlbase.h"
#include "wudfddi.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace
{
// Each CTwoFaces constructor raises it and each destructor lowers it, so a test can see when the
// last Release has deleted the object.
int alive = 0;

// The three class ids differ only in their last eight bytes. The first two enter the object map
// below; the third never does and stands for a class the module cannot serve.
constexpr CLSID kTwoFacesClass = {0x7A5E0C11, 0x2222, 0x3333, {7, 7, 7, 7, 7, 7, 7, 7}};
constexpr CLSID kFailingClass = {0x7A5E0C11, 0x2222, 0x3333, {8, 8, 8, 8, 8, 8, 8, 8}};
constexpr CLSID kUnmappedClass = {0x7A5E0C11, 0x2222, 0x3333, {9, 9, 9, 9, 9, 9, 9, 9}};

class CTwoFaces : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CTwoFaces, &kTwoFacesClass>,
                  public IPnpCallbackHardware,
                  public IRequestCallbackCancel
{
public:
    // The first entry also answers for IUnknown, so GetUnknown and a query for IID_IUnknown both
    // give the IPnpCallbackHardware pointer.
    BEGIN_COM_MAP(CTwoFaces)
    COM_INTERFACE_ENTRY(IPnpCallbackHardware)
    COM_INTERFACE_ENTRY(IRequestCallbackCancel)
    END_COM_MAP()

    CTwoFaces() { ++alive; }
    ~CTwoFaces() override { --alive; }
    STDMETHODIMP OnPrepareHardware(IWDFDevice*) override { return S_OK; }
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override { return S_OK; }
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest*) override {}
};

enum class Throw
{
    Nothing,
    BadAlloc,
    RuntimeError
};
// Every CFailing constructor reads it, so a test that sets it must reset it to Nothing before
// another object is made.
Throw nextThrow = Throw::Nothing;

class CFailing : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CFailing, &kFailingClass>,
                 public IDriverEntry
{
public:
    BEGIN_COM_MAP(CFailing)
    COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    CFailing()
    {
        if (nextThrow == Throw::BadAlloc)
            throw std::bad_alloc();
        if (nextThrow == Throw::RuntimeError)
            throw std::runtime_error("no");
    }
    STDMETHODIMP OnInitialize(IWDFDriver*) override { return S_OK; }
    STDMETHODIMP OnDeviceAdd(IWDFDriver*, IWDFDeviceInitialize*) override { return S_OK; }
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override {}
};

// Registers both classes in the object map that CTestModule::DllGetClassObject searches;
// kUnmappedClass has no entry.
OBJECT_ENTRY_AUTO(kTwoFacesClass, CTwoFaces)
OBJECT_ENTRY_AUTO(kFailingClass, CFailing)

class CTestModule : public CAtlDllModuleT<CTestModule>
{
};

/// The count of object, seen from one more reference taken and given back.
ULONG references(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}
} // namespace

TEST(AtlComTest, QueryInterfaceHandsOutEachMappedInterfaceWithAReference)
{
    CComObject<CTwoFaces>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<CTwoFaces>::CreateInstance(&raw));
    ASSERT_NE(nullptr, raw);
    // CreateInstance leaves the count at 0, so this AddRef gives the test its one reference, which
    // the final Release gives back.
    EXPECT_EQ(1U, raw->AddRef()) << "a new object has no reference yet";
    // The casts adjust raw to each base subobject, so the two interface pointers differ and each
    // case can check which one QueryInterface returned.
    void* const hardware = static_cast<IPnpCallbackHardware*>(raw);
    void* const cancel = static_cast<IRequestCallbackCancel*>(raw);
    const struct
    {
        const char* name;
        const IID& iid;
        HRESULT result;
        void* pointer;
    } cases[] = {
        {"IUnknown (the first entry's)", IID_IUnknown, S_OK, hardware},
        {"IPnpCallbackHardware", IID_IPnpCallbackHardware, S_OK, hardware},
        {"IRequestCallbackCancel", IID_IRequestCallbackCancel, S_OK, cancel},
        {"IDriverEntry (not mapped)", IID_IDriverEntry, E_NOINTERFACE, nullptr},
        {"IClassFactory (not mapped)", IID_IClassFactory, E_NOINTERFACE, nullptr},
    };
    for (const auto& c : cases)
    {
        // A non-null start value, so a failed query is seen to set the out pointer to null.
        void* out = &raw;
        EXPECT_EQ(c.result, raw->QueryInterface(c.iid, &out)) << c.name;
        EXPECT_EQ(c.pointer, out) << c.name;
        // A successful query adds one reference to the test's own, giving 2; a failed one adds
        // none, leaving 1.
        EXPECT_EQ(SUCCEEDED(c.result) ? 2U : 1U, references(raw->GetUnknown())) << c.name;
        if (SUCCEEDED(c.result))
        {
            // Gives back the reference the query added, so the next case starts again from 1.
            EXPECT_EQ(1U, raw->Release()) << c.name;
        }
    }
    EXPECT_EQ(static_cast<IUnknown*>(static_cast<IPnpCallbackHardware*>(raw)), raw->GetUnknown());
    EXPECT_EQ(E_POINTER, raw->QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(1, alive);
    // Release returns the new count, and at 0 the object deletes itself, as the drop of alive
    // confirms.
    EXPECT_EQ(0U, raw->Release());
    EXPECT_EQ(0, alive);
}

TEST(AtlComTest, CreateInstanceLetsNoExceptionOfTheConstructorLeave)
{
    // A bad_alloc from the constructor becomes E_OUTOFMEMORY, and any other exception becomes
    // E_FAIL.
    const struct
    {
        Throw thrown;
        HRESULT result;
    } cases[] = {
        {Throw::Nothing, S_OK},
        {Throw::BadAlloc, E_OUTOFMEMORY},
        {Throw::RuntimeError, E_FAIL},
    };
    for (const auto& c : cases)
    {
        nextThrow = c.thrown;
        // Seeded with a pointer that is no object, so the next check proves CreateInstance writes
        // null on failure instead of leaving the old value.
        CComObject<CFailing>* raw = reinterpret_cast<CComObject<CFailing>*>(&nextThrow);
        EXPECT_EQ(c.result, CComObject<CFailing>::CreateInstance(&raw)) << static_cast<int>(c.thrown);
        EXPECT_EQ(SUCCEEDED(c.result), raw != nullptr) << static_cast<int>(c.thrown);
        // The holder takes the object's first reference and drops it at the end of each pass,
        // which deletes a created object; after a failure it holds null and does nothing.
        const CComPtr<CComObject<CFailing>> holder(raw);
    }
    nextThrow = Throw::Nothing;
    EXPECT_EQ(E_POINTER, CComObject<CFailing>::CreateInstance(nullptr));
}

TEST(AtlComTest, ModuleServesTheClassesOfTheObjectMap)
{
    CTestModule module;
    // DllMain is called with reason 1 before any class object is asked for.
    EXPECT_EQ(TRUE, module.DllMain(1, nullptr));
    EXPECT_EQ(E_POINTER, module.DllGetClassObject(kTwoFacesClass, IID_IClassFactory, nullptr));

    CComPtr<IClassFactory> factory;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, module.DllGetClassObject(kUnmappedClass, IID_IClassFactory,
                                                                  reinterpret_cast<void**>(&factory)));
    // On an unmapped class the out pointer stays null.
    EXPECT_FALSE(factory);

    ASSERT_EQ(S_OK, module.DllGetClassObject(kTwoFacesClass, IID_IClassFactory,
                                             reinterpret_cast<void**>(&factory)));
    CComPtr<IRequestCallbackCancel> object;
    // Passing the factory as an outer unknown asks for aggregation, which these classes refuse.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_IRequestCallbackCancel,
                                                             reinterpret_cast<void**>(&object)));
    // The object is made, then deleted again because it lacks the interface, as the unchanged
    // alive count shows.
    EXPECT_EQ(E_NOINTERFACE,
              factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(0, alive) << "an object without the interface is deleted again";
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IRequestCallbackCancel,
                                            reinterpret_cast<void**>(&object)));
    ASSERT_TRUE(object);
    EXPECT_EQ(1, alive);
    // The caller's pointer holds the only reference; the factory keeps none.
    EXPECT_EQ(1U, references(object));
    object.Release();
    EXPECT_EQ(0, alive);

    // Taking the address of factory again gives up the TwoFaces factory it held before the
    // CFailing one is written there.
    ASSERT_EQ(S_OK,
              module.DllGetClassObject(kFailingClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    // CFailing's constructor throws for this call only, so creation fails with E_FAIL; after the
    // reset the same factory succeeds.
    nextThrow = Throw::RuntimeError;
    CComPtr<IDriverEntry> failing;
    EXPECT_EQ(E_FAIL, factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&failing)));
    nextThrow = Throw::Nothing;
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&failing)));
    EXPECT_TRUE(failing);
}

TEST(AtlComTest, CComPtrHoldsOneReference)
{
    CComObject<CTwoFaces>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<CTwoFaces>::CreateInstance(&raw));
    {
        // Constructing from a raw pointer adds a reference, bringing the count from 0 to 1.
        CComPtr<IRequestCallbackCancel> first(raw);
        EXPECT_EQ(1U, references(raw->GetUnknown()));
        {
            const CComPtr<IRequestCallbackCancel> copy(first);
            EXPECT_EQ(2U, references(raw->GetUnknown()));
            CComPtr<IPnpCallbackHardware> queried;
            EXPECT_EQ(S_OK, copy.QueryInterface(&queried));
            EXPECT_EQ(static_cast<IPnpCallbackHardware*>(raw), queried.p);
            EXPECT_EQ(3U, references(raw->GetUnknown()));
            IRequestCallbackCancel* copied = nullptr;
            // CopyTo hands out one more reference, which must be released by hand because copied
            // is a plain pointer.
            EXPECT_EQ(S_OK, copy.CopyTo(&copied));
            EXPECT_EQ(4U, references(raw->GetUnknown()));
            copied->Release();
        }
        // Leaving the inner scope releases copy and queried; copied was already released, so only
        // first's reference is left.
        EXPECT_EQ(1U, references(raw->GetUnknown()));
        IRequestCallbackCancel* handed = first.Detach();
        EXPECT_FALSE(first);
        EXPECT_EQ(1U, references(raw->GetUnknown())) << "Detach hands the reference over";
        // Attach takes the pointer without adding a reference, so the reference handed out by
        // Detach is simply owned again.
        first.Attach(handed);
        EXPECT_EQ(1U, references(raw->GetUnknown())) << "Attach takes it back";
        // Taking the address of a CComPtr releases what it holds and yields its emptied pointer,
        // so the last reference goes here and the object is already deleted at the next check.
        void** out = reinterpret_cast<void**>(&first);
        EXPECT_EQ(nullptr, *out) << "an out parameter gives back the reference held";
        EXPECT_EQ(0, alive);
    }
    EXPECT_EQ(0, alive);
}
