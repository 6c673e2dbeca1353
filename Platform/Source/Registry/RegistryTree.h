// The registry tree on disk: a key is a folder, a string value a file holding
// exactly its text. Shared by the registry stand-in's calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace registry
{

/// $TREVALK_REGISTRY_DIR, or /etc/trevalk/registry when it is unset or empty.
std::string treeDirectory();

/// Throws Poco's InvalidArgumentException unless part can name a key or value
/// inside the tree: not empty, not "." or "..", no "/" and no leading "."
/// (the tree's own temporary files begin with one).
void checkName(const std::string& part);

/// The folder of a backslash-separated key path below folder ("A\B" is
/// folder/A/B); every part is checked with checkName. An empty path is folder.
std::string keyFolder(const std::string& folder, const std::string& keyPath);

/// The largest value text, in bytes, that the tree reads or writes (64 KiB).
constexpr std::size_t kMaxValueSize = 64 * 1024;

/// Reads the value file at path into value: its whole content, less one final
/// line feed. False when there is no such file (or it is a folder, a subkey);
/// Poco's FileException when it exists but cannot be read; Poco's
/// RangeException "registry value larger than 65536 bytes" (with the path)
/// for a longer text, found from the file's size before anything is read and
/// never reading more than one byte past the limit; value is unchanged then.
/// Never blocks on a special file.
bool readValue(const std::string& path, std::string& value);

/// Writes value as the file name in folder, creating the folders on the way
/// (mode 0755; the file 0644): a temporary file in folder, written, synced
/// and renamed over the old one. A value that ends with a line feed gets one
/// more, so that readValue gives it back unchanged. Poco's FileException on
/// failure, Poco's RangeException for a value over kMaxValueSize; the old
/// value then stays.
void writeValue(const std::string& folder, const std::string& name, const std::string& value);

/// Removes the value file; a missing one is no error.
void removeValue(const std::string& path);

/// The subkeys and values of the key's folder, sorted; empty when it is missing.
std::vector<std::string> list(const std::string& folder);

} // namespace registry
} // namespace platform
} // namespace trevalk
