// Builds a ready token object for a discovered peripheral.
#pragma once

#include "wq/device/IWQToken.h"

#include <memory>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQTokenBuilder
{
public:
    virtual ~IWQTokenBuilder() {}
    /// A token with an agreed link key, owned by the caller; null when none
    /// could be set up.
    virtual std::unique_ptr<IWQToken> createToken() = 0;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
