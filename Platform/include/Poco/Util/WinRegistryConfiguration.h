// The registry stand-in, under the name and interface of Poco's Windows class:
// a configuration over one registry key, read and written as text.
//
// A key is a folder of the registry tree ($TREVALK_REGISTRY_DIR, default
// /etc/trevalk/registry): "HKEY_LOCAL_MACHINE\SOFTWARE\trevalk Quenlor" is the
// folder "HKEY_LOCAL_MACHINE/SOFTWARE/trevalk Quenlor"; each string value is a
// file of that folder whose whole content is the value's text.
#pragma once

#include "wintypes.h"

#include <Poco/Util/AbstractConfiguration.h>

#include <string>

typedef DWORD REGSAM;

namespace Poco
{
namespace Util
{

/// A configuration over the registry key rootPath (backslash-separated,
/// beginning with the hive name). A configuration key "a.b.Name" is the value
/// Name of the subkey a\b; a key without a dot is a value of the root key.
///
/// getString of a value that does not exist throws Poco's NotFoundException;
/// a value file that exists but cannot be read throws Poco's FileException.
/// A name that could leave the tree ("", ".", "..", a "/" inside, a leading
/// ".") is refused with Poco's InvalidArgumentException. setString writes
/// atomically: readers see the old text or the new one, never a part.
/// All operations may be called from any thread.
class WinRegistryConfiguration : public AbstractConfiguration
{
public:
    /// The tree's folder is taken from $TREVALK_REGISTRY_DIR now. extraSam
    /// (access flags of the Windows registry) is accepted and ignored.
    explicit WinRegistryConfiguration(const std::string& rootPath, REGSAM extraSam = 0);

protected:
    ~WinRegistryConfiguration() override;

    bool getRaw(const std::string& key, std::string& value) const override;
    void setRaw(const std::string& key, const std::string& value) override;
    void enumerate(const std::string& key, Keys& range) const override;
    void removeRaw(const std::string& key) override;

private:
    /// The folder of the subkey that key names (all but its last part) and
    /// the value's file name (its last part).
    void locate(const std::string& key, std::string& folder, std::string& valueName) const;

    std::string mRootFolder;
};

} // namespace Util
} // namespace Poco
