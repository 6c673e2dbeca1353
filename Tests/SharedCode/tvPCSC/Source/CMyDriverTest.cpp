/*
 * Checks CMyDriver's device-add entry on host objects. A driver made through CComObject, with a
 * temporary registry in place, refuses a null host driver or a null init object with E_INVALIDARG
 * and leaves the host without a device; a call with both arguments gives the host one.
 */
#include "CMyDriver.h"

#include "HostDeviceInitialize.h"
#include "HostDriver.h"

#include "TempRegistry.h"

#include <gtest/gtest.h>

using trevalk::platform::com::ComPtr;
using trevalk::platform::framework::HostDeviceInitialize;
using trevalk::platform::framework::HostDriver;
using trevalk::windows::pcsc::CMyDriver;

TEST(CMyDriverTest, DeviceAddWithAMissingArgumentCreatesNoDevice)
{
    trevalk::test::TempRegistry registry;
    CComObject<CMyDriver>* created = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMyDriver>::CreateInstance(&created));
    const CComPtr<CMyDriver> driver(created);
    auto host = ComPtr<HostDriver>::attach(new HostDriver());
    auto init = ComPtr<HostDeviceInitialize>::attach(new HostDeviceInitialize());
    EXPECT_EQ(E_INVALIDARG, driver->OnDeviceAdd(nullptr, init.get()));
    EXPECT_EQ(E_INVALIDARG, driver->OnDeviceAdd(host.get(), nullptr));
    // Neither refusal may leave a device on the host.
    EXPECT_FALSE(host->device());
    EXPECT_EQ(S_OK, driver->OnDeviceAdd(host.get(), init.get()));
    EXPECT_TRUE(host->device());
    // The test releases the host's device itself, so nothing it created outlives the test.
    host->device()->release();
}
