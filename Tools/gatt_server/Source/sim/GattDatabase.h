// The attribute table of a peripheral: services, characteristic declarations,
// values and descriptors, numbered from handle 1 in the order they are added.
// Written apart from the platform's ATT client (its numbers too) so that each checks the other.
#pragma once

#include "sim/Uuid.h"

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Simulator
{

/// Characteristic properties of a declaration.
namespace Property
{
const std::uint8_t kRead = 0x02;
const std::uint8_t kWriteWithoutResponse = 0x04;
const std::uint8_t kWrite = 0x08;
const std::uint8_t kNotify = 0x10;
const std::uint8_t kIndicate = 0x20;
} // namespace Property

namespace GattType
{
const std::uint16_t kPrimaryService = 0x2800;
const std::uint16_t kCharacteristic = 0x2803;
const std::uint16_t kUserDescription = 0x2901;
const std::uint16_t kClientConfiguration = 0x2902;
const std::uint16_t kGenericAccess = 0x1800;
const std::uint16_t kDeviceName = 0x2A00;
} // namespace GattType

struct Attribute
{
    std::uint16_t handle;
    Uuid type;
    Bytes value;
    bool readable;
    bool writable;
    /// A client characteristic configuration: its value is kept per connection.
    bool clientConfiguration;
    /// The service declaration this attribute belongs to.
    std::uint16_t service;
};

class GattDatabase
{
public:
    struct Characteristic
    {
        std::uint16_t declaration;
        std::uint16_t value;
    };

    std::uint16_t addPrimaryService(const Uuid& uuid);
    /// Adds the declaration and the value of a characteristic to the last service.
    Characteristic addCharacteristic(const Uuid& uuid, std::uint8_t properties, Bytes value = {});
    /// Adds a descriptor to the last characteristic.
    std::uint16_t addDescriptor(const Uuid& uuid, Bytes value, bool writable);
    /// Adds the client characteristic configuration descriptor (0x2902) to the last characteristic.
    std::uint16_t addClientConfiguration();

    const std::vector<Attribute>& attributes() const { return mAttributes; }
    const Attribute* find(std::uint16_t handle) const;
    /// Replaces a stored value; false for an unknown handle.
    bool setValue(std::uint16_t handle, Bytes value);

    /// The last handle of the service whose declaration is at serviceHandle.
    std::uint16_t serviceEnd(std::uint16_t serviceHandle) const;
    /// The configuration descriptor of the characteristic with this value handle, or 0.
    std::uint16_t clientConfigurationOf(std::uint16_t valueHandle) const;
    /// The value handle of the characteristic that owns this configuration descriptor, or 0.
    std::uint16_t valueOfClientConfiguration(std::uint16_t configurationHandle) const;

private:
    std::uint16_t add(Attribute attribute);

    std::vector<Attribute> mAttributes;
    std::uint16_t mLastService = 0;
    std::uint16_t mLastValue = 0;
};

} // namespace Simulator
} // namespace trevalk
