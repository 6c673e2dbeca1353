/*
 * Holds the process-wide reader configuration behind one mutex, locked only within each operation;
 * get returns a shared copy that outlives any later reset.
 */
#include "ActiveReaderConfig.h"

#include <mutex>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
std::mutex gMutex;
Poco::SharedPtr<Smartcard::VantixReaderConfig> gConfig;
} // namespace

Poco::SharedPtr<Smartcard::VantixReaderConfig> ActiveReaderConfig::get()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gConfig;
}

bool ActiveReaderConfig::isSet()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return !gConfig.isNull();
}

void ActiveReaderConfig::set(const Poco::SharedPtr<Smartcard::VantixReaderConfig>& config)
{
    // Declared before the guard so it is destroyed after the unlock: the old configuration is let
    // go outside the mutex.
    Poco::SharedPtr<Smartcard::VantixReaderConfig> previous;
    std::lock_guard<std::mutex> guard(gMutex);
    previous = gConfig;
    gConfig = config;
}

void ActiveReaderConfig::reset()
{
    Poco::SharedPtr<Smartcard::VantixReaderConfig> previous;
    std::lock_guard<std::mutex> guard(gMutex);
    previous.swap(gConfig);
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
