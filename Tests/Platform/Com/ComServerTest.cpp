/*
 * Checks the project's own COM server helpers. ComObject supplies IUnknown for the interfaces it
 * lists, and createInstance makes an object and queries it for one interface. ComPtr owns
 * references, and ComModule serves only the classes of the map it is built from. TwoFaces counts
 * its live instances in alive, while Failing throws from every constructor, so its class can never
 * make an object.
 */
#include "comserver.h"
#include "wudfddi.h"

#include <gtest/gtest.h>

using namespace trevalk::platform::com;

namespace
{
int alive = 0;

class TwoFaces : public ComObject<IPnpCallbackHardware, IRequestCallbackCancel>
{
public:
    TwoFaces() { ++alive; }
    ~TwoFaces() override { --alive; }
    STDMETHODIMP OnPrepareHardware(IWDFDevice*) override { return S_OK; }
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override { return S_OK; }
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest*) override {}
};

class Failing : public ComObject<IDriverEntry>
{
public:
    Failing() { throw std::runtime_error("no"); }
    STDMETHODIMP OnInitialize(IWDFDriver*) override { return S_OK; }
    STDMETHODIMP OnDeviceAdd(IWDFDriver*, IWDFDeviceInitialize*) override { return S_OK; }
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override {}
};

const CLSID kClass = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const CLSID kFailingClass = {0x11111111, 0x2222, 0x3333, {5, 5, 5, 5, 5, 5, 5, 5}};
} // namespace

TEST(ComServerTest, QueryInterfaceGivesOneIdentityAndCountsReferences)
{
    void* raw = nullptr;
    // createInstance returns the object already queried for the given interface, holding one
    // reference that attach below takes over without adding another.
    ASSERT_EQ(S_OK, createInstance<TwoFaces>(IID_IRequestCallbackCancel, &raw));
    EXPECT_EQ(1, alive);
    auto cancel = ComPtr<IRequestCallbackCancel>::attach(static_cast<IRequestCallbackCancel*>(raw));
    auto hardware = cancel.query<IPnpCallbackHardware>();
    ASSERT_TRUE(hardware);
    // Both interfaces report the same IUnknown pointer, the single identity COM requires.
    EXPECT_EQ(cancel.query<IUnknown>().get(), hardware.query<IUnknown>().get());
    EXPECT_FALSE(cancel.query<IDriverEntry>());
    // A non-null start value shows that a failed query clears the out pointer.
    void* none = &raw;
    EXPECT_EQ(E_NOINTERFACE, cancel->QueryInterface(IID_IWDFDevice, &none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(E_POINTER, cancel->QueryInterface(IID_IUnknown, nullptr));
    cancel.reset();
    // hardware still holds a reference, so the object lives until it too is reset.
    EXPECT_EQ(1, alive);
    hardware.reset();
    EXPECT_EQ(0, alive);
}

TEST(ComServerTest, ModuleServesOnlyTheClassesOfItsMap)
{
    // Each map entry pairs a class id with the function that makes its objects; createInstance<T>
    // has the signature such an entry needs.
    ComModule module{{&kClass, &createInstance<TwoFaces>}, {&kFailingClass, &createInstance<Failing>}};
    EXPECT_EQ(TRUE, module.DllMain(1, nullptr));

    ComPtr<IClassFactory> factory;
    const CLSID other = {0x11111111, 0x2222, 0x3333, {6, 6, 6, 6, 6, 6, 6, 6}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              module.DllGetClassObject(other, IID_IClassFactory, reinterpret_cast<void**>(factory.put())));
    // An unknown class leaves the factory empty.
    EXPECT_FALSE(factory);

    ASSERT_EQ(S_OK,
              module.DllGetClassObject(kClass, IID_IClassFactory, reinterpret_cast<void**>(factory.put())));
    ComPtr<IPnpCallbackHardware> object;
    ComPtr<IUnknown> outer(factory.query<IUnknown>());
    // A non-null outer unknown asks for aggregation, which the factory refuses.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), IID_IPnpCallbackHardware,
                                                             reinterpret_cast<void**>(object.put())));
    EXPECT_EQ(E_NOINTERFACE,
              factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(object.put())));
    // The object made for the IDriverEntry request lacks that interface and is deleted again.
    EXPECT_EQ(0, alive);
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPnpCallbackHardware,
                                            reinterpret_cast<void**>(object.put())));
    EXPECT_EQ(1, alive);
    object.reset();
    EXPECT_EQ(0, alive);

    ASSERT_EQ(S_OK, module.DllGetClassObject(kFailingClass, IID_IClassFactory,
                                             reinterpret_cast<void**>(factory.put())));
    ComPtr<IDriverEntry> failing;
    // The constructor's exception becomes E_FAIL, and no object is left behind.
    EXPECT_EQ(E_FAIL,
              factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(failing.put())));
}
