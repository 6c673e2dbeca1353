// Device information sets of the system's device enumeration: the present
// Bluetooth LE devices, the interfaces under one device instance, their
// properties and interface paths. Nothing here logs or throws: failures are a
// false result, an empty list or an invalid set.
#pragma once

#include <setupapi.h>

#include <list>
#include <memory>
#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Setup
{

class WQSetupApi
{
public:
    class DeviceInfo
    {
    public:
        class DeviceInterface
        {
        public:
            DeviceInterface(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& data);
            virtual ~DeviceInterface();

            /// The path that opens the interface.
            virtual bool devicePath(std::string& path) const;

        private:
            HDEVINFO mSet;
            SP_DEVICE_INTERFACE_DATA mData;
        };

        DeviceInfo(HDEVINFO set, const SP_DEVINFO_DATA& data);
        virtual ~DeviceInfo();

        /// The first four bytes of the value, little-endian; false when the
        /// value is shorter.
        virtual bool uint32Property(const DEVPROPKEY& key, std::uint32_t& value) const;
        /// The strings of a string list, up to the first empty one.
        virtual bool stringListProperty(const DEVPROPKEY& key, std::list<std::string>& values) const;
        /// The value up to its first NUL (the first string of a list).
        virtual bool stringProperty(const DEVPROPKEY& key, std::string& value) const;
        /// The device's interfaces of that class, in enumeration order.
        virtual std::list<std::shared_ptr<DeviceInterface>> interfaces(const GUID& interfaceClass) const;
        /// The value's bytes as UTF-16 units (an odd last byte is dropped).
        virtual bool rawProperty(const DEVPROPKEY& key, std::u16string& value) const;

    private:
        HDEVINFO mSet;
        SP_DEVINFO_DATA mData;
    };

    /// The present Bluetooth LE devices.
    WQSetupApi();
    /// The device interfaces of every class under one device instance id.
    explicit WQSetupApi(const std::string& enumerator);
    virtual ~WQSetupApi();
    WQSetupApi(const WQSetupApi&) = delete;
    WQSetupApi& operator=(const WQSetupApi&) = delete;

    virtual bool isValid() const;
    /// The devices of the set, in index order. They borrow the set: the
    /// WQSetupApi must outlive them.
    virtual std::list<std::shared_ptr<DeviceInfo>> devices() const;

private:
    HDEVINFO mSet;
};

} // namespace Setup
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
