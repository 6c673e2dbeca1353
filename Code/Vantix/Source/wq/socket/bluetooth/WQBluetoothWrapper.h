// The Bluetooth LE GATT calls around one device handle: the token's GATT
// service device interface, opened by its interface path.
#pragma once

#include <bluetoothleapis.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{

/// One value-changed registration: the characteristic, its listener and the
/// registration handle that the system returned.
class WQLEEvent
{
public:
    using Listener = std::function<void(BTH_LE_GATT_CHARACTERISTIC, const std::vector<std::uint8_t>&)>;

    WQLEEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic, Listener listener,
              BLUETOOTH_GATT_EVENT_HANDLE registration);

    const BTH_LE_GATT_CHARACTERISTIC& characteristic() const { return mCharacteristic; }
    const Listener& listener() const { return mListener; }
    BLUETOOTH_GATT_EVENT_HANDLE registration() const { return mRegistration; }

private:
    BTH_LE_GATT_CHARACTERISTIC mCharacteristic;
    Listener mListener;
    BLUETOOTH_GATT_EVENT_HANDLE mRegistration;
};

/// Lists services, characteristics and descriptors, reads and writes values and
/// routes value-changed events to listeners registered per characteristic.
/// Failures are a false result and, where noted, one line on standard error;
/// nothing is logged or thrown. Listeners run on the system's notification
/// thread (the device handle's receive thread).
class WQBluetoothWrapper
{
public:
    using Bytes = std::vector<std::uint8_t>;

    WQBluetoothWrapper();
    /// Closes the device when it is open.
    virtual ~WQBluetoothWrapper();
    WQBluetoothWrapper(const WQBluetoothWrapper&) = delete;
    WQBluetoothWrapper& operator=(const WQBluetoothWrapper&) = delete;

    /// Opens the device interface path (closing a device that is open first);
    /// returns isOpen.
    virtual bool open(const std::string& devicePath);
    /// Unregisters every event, then closes the handle. False when not open or
    /// when closing the handle failed.
    virtual bool close();
    virtual bool isOpen();

    virtual bool getServices(std::vector<BTH_LE_GATT_SERVICE>& services);
    virtual bool getCharacteristics(const BTH_LE_GATT_SERVICE& service,
                                    std::vector<BTH_LE_GATT_CHARACTERISTIC>& characteristics);
    virtual bool getDescriptors(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                                std::vector<BTH_LE_GATT_DESCRIPTOR>& descriptors);
    /// Reads the descriptor from the device; prints "Can't read descriptor value
    /// from " and the descriptor's UUID on failure.
    virtual bool getDescriptorValue(const BTH_LE_GATT_DESCRIPTOR& descriptor, Bytes& value);
    virtual bool setDescriptorValue(const BTH_LE_GATT_DESCRIPTOR& descriptor,
                                    const BTH_LE_GATT_DESCRIPTOR_VALUE& value);
    /// Writes the bytes as one acknowledged value inside a reliable-write bracket.
    virtual bool writeCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& characteristic, const Bytes& bytes);
    virtual bool readCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& characteristic, Bytes& bytes);
    /// Registers the listener for the characteristic's value changes, replacing
    /// an earlier registration for it.
    virtual bool registerEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                               WQLEEvent::Listener listener);
    /// Ends the characteristic's registration; once it returns true the
    /// listener is not called again.
    virtual bool unregisterEvent(const BTH_LE_GATT_CHARACTERISTIC& characteristic);

private:
    /// The event map and its lock; the system hands it back to the event callback.
    struct Events
    {
        std::mutex lock;
        std::map<USHORT, std::shared_ptr<WQLEEvent>> byHandle;
    };

    static void CALLBACK onEvent(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context);

    HANDLE mDevice;
    Events mEvents;
};

/// A short UUID as its 16-bit value in upper-case hex without leading zeros
/// ("2902"); a long UUID as "{A63928C5-F337-4181-9412-09B8A6D8826F}".
std::string uuidToString(const BTH_LE_UUID& uuid);

/// The most bytes that bytesToHex writes out.
constexpr std::size_t kMaxHexBytes = 256;

/// Every byte as two lower-case hex digits and a space ("30 00 00 de "), for
/// log lines: of a longer buffer only the first kMaxHexBytes, followed by
/// "... " and the whole count and " bytes", so that one frame too long for
/// the link cannot put a line of a hundred kilobytes into the log.
std::string bytesToHex(const std::vector<std::uint8_t>& bytes);

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
