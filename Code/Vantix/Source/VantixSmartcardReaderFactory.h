// Builds the reader over the token.
#pragma once

#include "Smartcard/SmartcardReader.h"
#include "VantixReaderConfig.h"

#include <Poco/SharedPtr.h>

namespace trevalk
{
namespace Smartcard
{

class VantixSmartcardReaderFactory
{
public:
    /// A new reader over the token manager's current token (taken on first
    /// need, see VantixSmartcardReaderImpl). The flag selects nothing: every
    /// configuration gives the same reader. Never fails but for memory.
    static Poco::SharedPtr<SmartcardReader> create(VantixReaderConfig config);

    VantixSmartcardReaderFactory() = delete;
};

} // namespace Smartcard
} // namespace trevalk
