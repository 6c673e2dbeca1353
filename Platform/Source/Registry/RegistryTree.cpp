/*
 * Maps registry keys and string values onto a folder tree: keyFolder turns a backslash path into
 * nested folders after checkName vets each part, and readValue and writeValue move one value's
 * text to and from a file. removeValue and list work on the same paths. Every size check uses
 * kMaxValueSize, and failures surface as Poco exceptions, except a missing value, which readValue
 * reports as false. Names that begin with a dot are refused, and list hides them, so dot files
 * never show up as keys or values.
 */
#include "RegistryTree.h"

#include "../File/FileSystem.h"

#include <Poco/Exception.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trevalk
{
namespace platform
{
namespace registry
{

namespace
{
const char* const kDefaultTreeDirectory = "/etc/trevalk/registry";

std::string errorText(int error)
{
    return std::strerror(error);
}

Poco::RangeException tooLarge(const std::string& path)
{
    return Poco::RangeException("registry value larger than " + std::to_string(kMaxValueSize) + " bytes",
                                path);
}
} // namespace

std::string treeDirectory()
{
    const char* directory = std::getenv("TREVALK_REGISTRY_DIR");
    // An empty variable counts as unset, so the default folder is used then too.
    if (directory == nullptr || *directory == '\0')
        return kDefaultTreeDirectory;
    return directory;
}

void checkName(const std::string& part)
{
    if (part.empty() || part == "." || part == ".." || part[0] == '.' ||
        part.find('/') != std::string::npos || part.find('\0') != std::string::npos)
        throw Poco::InvalidArgumentException("invalid registry name", part);
}

std::string keyFolder(const std::string& folder, const std::string& keyPath)
{
    std::string result = folder;
    if (keyPath.empty())
        return result;
    std::string::size_type start = 0;
    while (true)
    {
        // Each backslash ends one part, so two backslashes in a row or a trailing one leave an
        // empty part, which checkName rejects with an exception.
        const std::string::size_type end = keyPath.find('\\', start);
        const std::string part =
            keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        checkName(part);
        result += "/" + part;
        if (end == std::string::npos)
            return result;
        start = end + 1;
    }
}

bool readValue(const std::string& path, std::string& value)
{
    // The limit holds for the text; a final line feed comes on top.
    std::string text;
    // The limit passed is one byte past kMaxValueSize so that a 65536-byte text ending in a line
    // feed, which writeValue stores as 65537 bytes, can still be read back.
    const int error = file::readPlainFile(path, kMaxValueSize + 1, file::Longer::Refuse, text);
    if (error == ENOENT || error == ENOTDIR || error == EISDIR)
        return false;
    if (error == ENXIO)
        throw Poco::FileException("registry value is not a plain file", path);
    if (error == EFBIG)
        throw tooLarge(path);
    if (error != 0)
        throw Poco::FileException("cannot read registry value " + path, errorText(error));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Checked after the final line feed is dropped, so 65537 stored bytes ending in a line feed
    // pass as 65536.
    if (text.size() > kMaxValueSize)
        throw tooLarge(path);
    value.swap(text);
    return true;
}

void writeValue(const std::string& folder, const std::string& name, const std::string& value)
{
    checkName(name);
    if (value.size() > kMaxValueSize)
        throw tooLarge(folder + "/" + name);
    std::string failedFolder;
    if (const int error = file::makeFolders(folder, 0755, 0755, file::FolderMode::UnderUmask, &failedFolder))
        throw Poco::FileException("cannot create registry key folder " + failedFolder, errorText(error));
    std::string content = value;
    // Example: "a\n" is stored as "a\n\n", and readValue drops one line feed and gives "a\n" back;
    // a value without a final line feed is stored as it is.
    if (!content.empty() && content.back() == '\n')
        content += '\n';
    if (const int error = file::writeFileAtomically(folder, name, content.data(), content.size(),
                                                    file::Existing::Replace, 0644))
        throw Poco::FileException("cannot write registry value " + folder + "/" + name, errorText(error));
}

void removeValue(const std::string& path)
{
    // errno is read only when unlink failed; a value that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Poco::FileException("cannot remove registry value " + path, errorText(errno));
}

std::vector<std::string> list(const std::string& folder)
{
    std::vector<std::string> names;
    // A missing or unreadable folder gives an empty list, not an error.
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        return names;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    ::closedir(directory);
    // readdir returns names in no set order; sorting makes the listing stable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace registry
} // namespace platform
} // namespace trevalk
