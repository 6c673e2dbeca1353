// A BLE device handle's value-changed registrations and the dispatch of
// notifications to their callbacks on the receive thread.
#include "BleDevice.h"

#include "BleResults.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ble
{

// ---- registrations ---------------------------------------------------------

BleRegistration::BleRegistration(std::weak_ptr<BleDevice> owner,
                                 std::vector<BTH_LE_GATT_CHARACTERISTIC> registered,
                                 PFNBLUETOOTH_GATT_EVENT_CALLBACK function, PVOID functionContext)
    : device(std::move(owner)), characteristics(std::move(registered)), callback(function),
      context(functionContext)
{
}

bool BleRegistration::closableByCloseHandle() const
{
    return false;
}

const BTH_LE_GATT_CHARACTERISTIC* BleRegistration::findByValueHandle(USHORT valueHandle) const
{
    for (const auto& c : characteristics)
        if (c.CharacteristicValueHandle == valueHandle)
            return &c;
    return nullptr;
}

void BleDevice::drainDeferred()
{
    while (!mDeferred.empty())
    {
        Bytes pdu = std::move(mDeferred.front());
        mDeferred.pop_front();
        dispatch(pdu);
    }
}

void BleDevice::dispatch(const Bytes& notification)
{
    const USHORT valueHandle = le16(notification, 1);
    const std::size_t size = notification.size() - 3;
    std::vector<std::shared_ptr<BleRegistration>> registrations;
    {
        std::lock_guard<std::mutex> guard(mLock);
        registrations = mRegistrations;
    }
    const std::size_t bufferSize = std::max(sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE),
                                            offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + size);
    // A value of up to an MTU's worth of bytes is built on the stack.
    alignas(BTH_LE_GATT_CHARACTERISTIC_VALUE)
        std::uint8_t inlineBuffer[offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + att::kCentralMtu];
    std::unique_ptr<std::uint8_t[]> heapBuffer;
    std::uint8_t* buffer = inlineBuffer;
    if (bufferSize > sizeof inlineBuffer)
    {
        heapBuffer.reset(new std::uint8_t[bufferSize]);
        buffer = heapBuffer.get();
    }
    for (const auto& registration : registrations)
    {
        const BTH_LE_GATT_CHARACTERISTIC* characteristic = registration->findByValueHandle(valueHandle);
        if (characteristic == nullptr)
            continue;
        {
            std::lock_guard<std::mutex> guard(mLock);
            // Unregistered since the copy was taken: it must not run any more.
            if (std::find(mRegistrations.begin(), mRegistrations.end(), registration) == mRegistrations.end())
                continue;
            mRunning = registration.get();
        }
        // Every callback gets the value afresh, whatever an earlier one did to it.
        std::memset(buffer, 0, bufferSize);
        auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(buffer);
        value->DataSize = static_cast<ULONG>(size);
        if (size > 0)
            std::memcpy(value->Data, notification.data() + 3, size);
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
        event.ChangedAttributeHandle = characteristic->AttributeHandle;
        event.CharacteristicValueDataSize = size;
        event.CharacteristicValue = value;
        try
        {
            registration->callback(CharacteristicValueChangedEvent, &event, registration->context);
        }
        catch (...)
        {
            // A callback is a C function on Windows; an exception that escapes
            // one must not end the receive thread and with it the handle.
        }
        std::lock_guard<std::mutex> guard(mLock);
        mRunning = nullptr;
        mChanged.notify_all();
    }
}

bool BleDevice::hasActiveRegistration() const
{
    return !mRegistrations.empty();
}

// ---- registrations ---------------------------------------------------------

HRESULT BleDevice::registerValueChanged(std::vector<BTH_LE_GATT_CHARACTERISTIC> registered,
                                        PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID context,
                                        HANDLE& eventHandle)
{
    auto registration =
        std::make_shared<BleRegistration>(shared_from_this(), std::move(registered), callback, context);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mClosing)
            return kAborted;
        mRegistrations.push_back(registration);
        mChanged.notify_all(); // the receive thread now keeps the link up
    }
    eventHandle = insertHandle(registration);
    return S_OK;
}

void BleDevice::unregister(const std::shared_ptr<BleRegistration>& registration)
{
    std::unique_lock<std::mutex> lock(mLock);
    mRegistrations.erase(std::remove(mRegistrations.begin(), mRegistrations.end(), registration),
                         mRegistrations.end());
    if (!onReceiveThread())
        mChanged.wait(lock, [&] { return mRunning != registration.get(); });
}

} // namespace ble
} // namespace platform
} // namespace trevalk
