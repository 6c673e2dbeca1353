/*
 * Reads the fallback session key from the driver's registry key on each call; the value is kept
 * only when it is empty or exactly kKeyLength characters long, and a missing value, a read failure
 * or any other length gives an empty string, the last two with a warning that never shows the key.
 */
#include "FallbackSessionKey.h"

#include "Configurator.h"

#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/WinRegistryConfiguration.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
const char* const kValueName = "FallbackSessionKey";
const std::size_t kKeyLength = 32;
} // namespace

std::string readFallbackSessionKey()
{
    const Logger logger("trevalk.pcsc.KW7R");
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::readFallbackSessionKey");
    std::string key;
    try
    {
        Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry(
            new Poco::Util::WinRegistryConfiguration(Configurator::REGISTRY_KEY));
        // An absent value is the normal case, so it returns empty without a warning.
        if (!registry->hasProperty(kValueName))
            return std::string();
        // Raw: a key is taken as it stands, "${...}" included.
        key = registry->getRawString(kValueName);
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(logger, 4, std::string("could not read FallbackSessionKey: ") + e.what());
        return std::string();
    }
    // An empty value passes straight through; a 31-character value falls to the warning below.
    if (key.empty() || key.size() == kKeyLength)
        return key;
    const WipeGuard wipeKey(key);
    TREVALK_LOG(logger, 4, "FallbackSessionKey ignored: it must be 32 characters long");
    return std::string();
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
