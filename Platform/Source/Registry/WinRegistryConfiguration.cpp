/*
 * Backs Poco's registry configuration with the on-disk tree. Each dotted key becomes a key folder
 * below the root folder fixed at construction, plus a value file in it. The get, set and remove
 * calls all resolve a key through locate before they pass the path to the tree's read, write and
 * remove functions.
 */
#include "Poco/Util/WinRegistryConfiguration.h"

#include "RegistryTree.h"

#include <Poco/Exception.h>

namespace Poco
{
namespace Util
{

namespace registry = trevalk::platform::registry;

namespace
{
// "a.b.Name" as a registry path "a\b" and the value name "Name".
void splitKey(const std::string& key, std::string& subkeyPath, std::string& valueName)
{
    // Only the last dot splits off the value name: "a.b.Name" gives subkey "a\b" and value "Name",
    // and a key with no dot names a value directly in the root folder.
    const std::string::size_type dot = key.rfind('.');
    if (dot == std::string::npos)
    {
        subkeyPath.clear();
        valueName = key;
        return;
    }
    subkeyPath = key.substr(0, dot);
    for (char& c : subkeyPath)
    {
        if (c == '.')
            c = '\\';
    }
    valueName = key.substr(dot + 1);
}

std::string dotsToBackslashes(std::string key)
{
    for (char& c : key)
    {
        if (c == '.')
            c = '\\';
    }
    return key;
}
} // namespace

// The tree folder is taken from the environment once, here, so a later change to the variable does
// not move this configuration; the access mask is ignored.
WinRegistryConfiguration::WinRegistryConfiguration(const std::string& rootPath, REGSAM /*extraSam*/)
    : mRootFolder(registry::keyFolder(registry::treeDirectory(), rootPath))
{
}

WinRegistryConfiguration::~WinRegistryConfiguration() {}

void WinRegistryConfiguration::locate(const std::string& key, std::string& folder,
                                      std::string& valueName) const
{
    std::string subkeyPath;
    splitKey(key, subkeyPath, valueName);
    // The value name is checked here, and keyFolder checks each subkey part.
    registry::checkName(valueName);
    folder = registry::keyFolder(mRootFolder, subkeyPath);
}

bool WinRegistryConfiguration::getRaw(const std::string& key, std::string& value) const
{
    std::string folder;
    std::string valueName;
    locate(key, folder, valueName);
    return registry::readValue(folder + "/" + valueName, value);
}

void WinRegistryConfiguration::setRaw(const std::string& key, const std::string& value)
{
    std::string folder;
    std::string valueName;
    locate(key, folder, valueName);
    registry::writeValue(folder, valueName, value);
}

void WinRegistryConfiguration::enumerate(const std::string& key, Keys& range) const
{
    // Unlike locate, this treats the whole key as a key path, so "a.b" lists the folder a/b and an
    // empty key lists the root.
    const std::string folder = registry::keyFolder(mRootFolder, dotsToBackslashes(key));
    const std::vector<std::string> names = registry::list(folder);
    range.assign(names.begin(), names.end());
}

void WinRegistryConfiguration::removeRaw(const std::string& key)
{
    std::string folder;
    std::string valueName;
    locate(key, folder, valueName);
    registry::removeValue(folder + "/" + valueName);
}

} // namespace Util
} // namespace Poco
