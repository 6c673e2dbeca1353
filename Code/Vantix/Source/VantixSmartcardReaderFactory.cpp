#include "VantixSmartcardReaderFactory.h"

#include "VantixSmartcardReaderImpl.h"
#include <trevalk/Logger.h>

namespace trevalk
{
namespace Smartcard
{

Poco::SharedPtr<SmartcardReader> VantixSmartcardReaderFactory::create(VantixReaderConfig config)
{
    // The factory's logger exists for the call; nothing is written to it.
    const Logger logger("trevalk.Smartcard.VantixSmartcardReaderFactory");
    // Every flag gives the same reader.
    static_cast<void>(config.getValue());
    return Poco::SharedPtr<SmartcardReader>(new VantixSmartcardReaderImpl());
}

} // namespace Smartcard
} // namespace trevalk
