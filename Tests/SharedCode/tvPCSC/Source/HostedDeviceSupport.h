// Test helper: the reader device made by CMyDevice::CreateInstance on the
// framework host's driver object, prepared (so its default queue exists), and
// requests handed to that queue as the host does.
#pragma once

#include "CMyDevice.h"

#include "HexText.h"
#include "HostDeviceInitialize.h"
#include "HostDriver.h"
#include "HostRequest.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

/// 32-bit little-endian bytes of value.
inline std::vector<BYTE> word(ULONG value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

/// A command APDU with dataLength bytes of 5A and an instruction that no card
/// knows (80 EE 00 00): a short Lc up to 255 bytes, an extended one beyond.
inline std::vector<BYTE> unknownInstructionApdu(std::size_t dataLength)
{
    std::vector<BYTE> apdu = {0x80, 0xEE, 0x00, 0x00};
    if (dataLength > 255)
    {
        apdu.push_back(0x00);
        apdu.push_back(static_cast<BYTE>(dataLength >> 8));
    }
    apdu.push_back(static_cast<BYTE>(dataLength));
    apdu.resize(apdu.size() + dataLength, 0x5A);
    return apdu;
}

class HostedDevice
{
public:
    HostedDevice()
    {
        EXPECT_EQ(S_OK, windows::pcsc::CMyDevice::CreateInstance(driver.get(), init.get()));
        device = driver->device();
        EXPECT_TRUE(device);
        EXPECT_EQ(S_OK, device->hardwareCallback()->OnPrepareHardware(device.get()));
    }

    ~HostedDevice()
    {
        device->hardwareCallback()->OnReleaseHardware(device.get());
        device->release();
    }

    windows::pcsc::CMyDevice& myDevice() const
    {
        return *static_cast<windows::pcsc::CMyDevice*>(device->hardwareCallback());
    }

    /// Hands a request to the default queue; it returns completed or parked.
    platform::com::ComPtr<platform::framework::HostRequest> submit(ULONG code, std::vector<BYTE> input,
                                                                   SIZE_T outputLength)
    {
        auto request = platform::com::ComPtr<platform::framework::HostRequest>::attach(
            new platform::framework::HostRequest(code, std::move(input), outputLength,
                                                 [this](const std::string& line)
                                                 {
                                                     std::lock_guard<std::mutex> guard(reportsLock);
                                                     reports.push_back(line);
                                                 }));
        auto queue = device->defaultQueue();
        queue->callback()->OnDeviceIoControl(queue.get(), request.get(), code, request->inputLength(),
                                             request->outputLength());
        return request;
    }

    /// submit() for a request that completes in its handler.
    platform::framework::RequestCompletion send(ULONG code, std::vector<BYTE> input, SIZE_T outputLength)
    {
        auto request = submit(code, std::move(input), outputLength);
        EXPECT_TRUE(request->isCompleted())
            << trevalk::test::hexFromNumber(code, 1, trevalk::test::HexCase::Lower);
        return request->completion();
    }

    platform::com::ComPtr<platform::framework::HostDriver> driver =
        platform::com::ComPtr<platform::framework::HostDriver>::attach(new platform::framework::HostDriver());
    platform::com::ComPtr<platform::framework::HostDeviceInitialize> init =
        platform::com::ComPtr<platform::framework::HostDeviceInitialize>::attach(
            new platform::framework::HostDeviceInitialize());
    platform::com::ComPtr<platform::framework::HostDevice> device;
    /// The host's error lines (second completions and the like); requests may
    /// be sent from several threads.
    std::mutex reportsLock;
    std::vector<std::string> reports;
};

} // namespace test
} // namespace trevalk
