/*
 * Builds a peripheral's attribute table in a vector where handle h sits at index h-1, numbered in
 * order by add. Call order matters: addPrimaryService opens a service and clears the last
 * characteristic, addCharacteristic appends a declaration and then a value, and descriptors attach
 * to the most recent value. Lookups walk the vector and stop at service or characteristic
 * declarations.
 */
#include "sim/GattDatabase.h"

#include <stdexcept>

namespace trevalk
{
namespace Simulator
{

std::uint16_t GattDatabase::add(Attribute attribute)
{
    // Capping the table at 0xFFFE entries keeps handles within 1..0xFFFE, so 0 can stand for
    // "none" in every lookup.
    if (mAttributes.size() >= 0xFFFE)
        throw std::length_error("attribute table full");
    attribute.handle = static_cast<std::uint16_t>(mAttributes.size() + 1);
    // A service declaration points to itself, and every other attribute takes the latest service
    // handle.
    attribute.service =
        attribute.type == Uuid::fromShort(GattType::kPrimaryService) ? attribute.handle : mLastService;
    mAttributes.push_back(std::move(attribute));
    return mAttributes.back().handle;
}

std::uint16_t GattDatabase::addPrimaryService(const Uuid& uuid)
{
    mLastService =
        add({0, Uuid::fromShort(GattType::kPrimaryService), uuid.attBytes(), true, false, false, 0});
    // Clearing mLastValue makes a descriptor added straight after a new service throw, instead of
    // attaching to the previous service's characteristic.
    mLastValue = 0;
    return mLastService;
}

GattDatabase::Characteristic GattDatabase::addCharacteristic(const Uuid& uuid, std::uint8_t properties,
                                                             Bytes value)
{
    if (mLastService == 0)
        throw std::logic_error("a characteristic needs a service");
    // The handles are predicted before add runs. With 3 attributes stored, the declaration becomes
    // 4 and the value 5, so the declared bytes are the properties, 05 00, and then the UUID in ATT
    // order.
    const std::uint16_t declaration = static_cast<std::uint16_t>(mAttributes.size() + 1);
    const std::uint16_t valueHandle = static_cast<std::uint16_t>(declaration + 1);
    Bytes declared{properties, static_cast<std::uint8_t>(valueHandle & 0xFF),
                   static_cast<std::uint8_t>(valueHandle >> 8)};
    const Bytes uuidBytes = uuid.attBytes();
    declared.insert(declared.end(), uuidBytes.begin(), uuidBytes.end());
    add({0, Uuid::fromShort(GattType::kCharacteristic), declared, true, false, false, 0});
    // Only kRead makes the value readable, and either write property makes it writable; notify and
    // indicate do not change access.
    const bool readable = (properties & Property::kRead) != 0;
    const bool writable = (properties & (Property::kWrite | Property::kWriteWithoutResponse)) != 0;
    mLastValue = add({0, uuid, std::move(value), readable, writable, false, 0});
    return {declaration, mLastValue};
}

std::uint16_t GattDatabase::addDescriptor(const Uuid& uuid, Bytes value, bool writable)
{
    if (mLastValue == 0)
        throw std::logic_error("a descriptor needs a characteristic");
    return add({0, uuid, std::move(value), true, writable, false, 0});
}

std::uint16_t GattDatabase::addClientConfiguration()
{
    if (mLastValue == 0)
        throw std::logic_error("a descriptor needs a characteristic");
    // The configuration starts as 00 00, readable and writable, and is flagged so it can be told
    // apart from other descriptors.
    return add({0, Uuid::fromShort(GattType::kClientConfiguration), Bytes{0x00, 0x00}, true, true, true, 0});
}

const Attribute* GattDatabase::find(std::uint16_t handle) const
{
    if (handle == 0 || handle > mAttributes.size())
        return nullptr;
    return &mAttributes[handle - 1];
}

bool GattDatabase::setValue(std::uint16_t handle, Bytes value)
{
    if (handle == 0 || handle > mAttributes.size())
        return false;
    mAttributes[handle - 1].value = std::move(value);
    return true;
}

std::uint16_t GattDatabase::serviceEnd(std::uint16_t serviceHandle) const
{
    // The result starts at serviceHandle, so a service with no members, or an unknown handle,
    // returns the handle itself. The whole table is scanned, and the last matching handle wins.
    std::uint16_t end = serviceHandle;
    for (const Attribute& a : mAttributes)
        if (a.service == serviceHandle)
            end = a.handle;
    return end;
}

// Index valueHandle holds handle valueHandle+1, the first attribute after the value. The first
// flagged attribute before the next declaration is returned.
std::uint16_t GattDatabase::clientConfigurationOf(std::uint16_t valueHandle) const
{
    // The descriptors of a characteristic follow its value up to the next declaration.
    for (std::size_t i = valueHandle; i < mAttributes.size(); ++i)
    {
        const Attribute& a = mAttributes[i];
        if (a.type == Uuid::fromShort(GattType::kCharacteristic) ||
            a.type == Uuid::fromShort(GattType::kPrimaryService))
            break;
        if (a.clientConfiguration)
            return a.handle;
    }
    return 0;
}

std::uint16_t GattDatabase::valueOfClientConfiguration(std::uint16_t configurationHandle) const
{
    // Index h-2 is handle h-1, so the walk starts just before the descriptor. It reads the value
    // handle stored in bytes 1 and 2 of the nearest declaration, little-endian: a declaration
    // holding 05 00 there gives 5.
    for (std::size_t h = configurationHandle; h > 1; --h)
    {
        const Attribute& a = mAttributes[h - 2];
        if (a.type == Uuid::fromShort(GattType::kCharacteristic))
            return static_cast<std::uint16_t>(a.value[1] | (a.value[2] << 8));
        if (a.type == Uuid::fromShort(GattType::kPrimaryService))
            break;
    }
    return 0;
}

} // namespace Simulator
} // namespace trevalk
