// The token's GATT table: a Generic Access service with the device name, and the
// token service with its write characteristic (host to token, write requests)
// and its notify characteristic (token to host), whose client characteristic
// configuration descriptor comes first, followed by a user description.
#pragma once

#include "sim/GattDatabase.h"

#include <cstdint>
#include <string>

namespace trevalk
{
namespace Simulator
{
namespace TokenGatt
{

extern const char* const kServiceUuid;
extern const char* const kWriteCharacteristicUuid;
extern const char* const kNotifyCharacteristicUuid;

/// Where each attribute of the table sits.
struct Layout
{
    std::uint16_t accessService;
    std::uint16_t deviceNameDeclaration;
    std::uint16_t deviceNameValue;
    std::uint16_t tokenService;
    std::uint16_t writeDeclaration;
    std::uint16_t writeValue;
    std::uint16_t notifyDeclaration;
    std::uint16_t notifyValue;
    std::uint16_t notifyConfiguration;
    std::uint16_t notifyDescription;
};

/// Builds the table for a token with this BLE name.
GattDatabase build(const std::string& name, Layout& layout);

} // namespace TokenGatt
} // namespace Simulator
} // namespace trevalk
