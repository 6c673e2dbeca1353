/*
 * Builds the token's GATT table in a fixed order and records in the layout the handle each added
 * attribute received. The peripheral uses those handles to tell the written and notified values
 * apart. The device name characteristic is readable and starts out holding the given name's bytes.
 */
#include "TokenGatt.h"

namespace trevalk
{
namespace Simulator
{
namespace TokenGatt
{

const char* const kServiceUuid = "{A63928C5-F337-4181-9412-09B8A6D8826F}";
const char* const kWriteCharacteristicUuid = "{563E2883-5C3A-41DA-8E02-15640AE703E6}";
const char* const kNotifyCharacteristicUuid = "{5609A734-12C2-49E9-9EDD-6EBA3FDEDC92}";

namespace
{
const char kNotifyDescription[] = "Token to host";
}

GattDatabase build(const std::string& name, Layout& layout)
{
    GattDatabase db;
    layout.accessService = db.addPrimaryService(Uuid::fromShort(GattType::kGenericAccess));
    const auto deviceName = db.addCharacteristic(Uuid::fromShort(GattType::kDeviceName), Property::kRead,
                                                 Bytes(name.begin(), name.end()));
    layout.deviceNameDeclaration = deviceName.declaration;
    layout.deviceNameValue = deviceName.value;

    layout.tokenService = db.addPrimaryService(Uuid::parse(kServiceUuid));
    const auto write = db.addCharacteristic(Uuid::parse(kWriteCharacteristicUuid), Property::kWrite);
    layout.writeDeclaration = write.declaration;
    layout.writeValue = write.value;
    const auto notify = db.addCharacteristic(Uuid::parse(kNotifyCharacteristicUuid), Property::kNotify);
    layout.notifyDeclaration = notify.declaration;
    layout.notifyValue = notify.value;
    // The client configuration descriptor is added right after the notify characteristic, before
    // the user description.
    layout.notifyConfiguration = db.addClientConfiguration();
    // The description text is stored without its terminating NUL, which sizeof counts.
    layout.notifyDescription = db.addDescriptor(
        Uuid::fromShort(GattType::kUserDescription),
        Bytes(kNotifyDescription, kNotifyDescription + sizeof kNotifyDescription - 1), false);
    return db;
}

} // namespace TokenGatt
} // namespace Simulator
} // namespace trevalk
