/*
 * Turns a pipe path into a folder under the pipe base directory and lists the socket files in that
 * folder. isPipePath matches the prefix in any case, pipeFolder strips it and rejects names that
 * could reach outside one folder, and instanceSockets reads that folder's entries.
 */
#include "PipeDirectory.h"

#include <dirent.h>

#include <cstdlib>
#include <strings.h>

namespace trevalk
{
namespace platform
{
namespace pipe
{

namespace
{
const char kPipePrefix[] = "\\\\.\\pipe\\";
// sizeof counts the trailing NUL, hence minus one: 9 characters for the prefix, 5 for ".sock".
const std::size_t kPipePrefixLength = sizeof kPipePrefix - 1;
const char kSocketSuffix[] = ".sock";
const std::size_t kSocketSuffixLength = sizeof kSocketSuffix - 1;
} // namespace

std::string pipeDirectory()
{
    const char* value = std::getenv("TREVALK_PIPE_DIR");
    if (value == nullptr || *value == '\0')
        return "/run/trevalk/pipe";
    return value;
}

bool isPipePath(const std::string& path)
{
    return path.size() >= kPipePrefixLength &&
           ::strncasecmp(path.c_str(), kPipePrefix, kPipePrefixLength) == 0;
}

bool pipeFolder(const std::string& path, std::string& folder)
{
    if (!isPipePath(path))
        return false;
    // Example: "\\.\PIPE\foo" gives "foo", then "/run/trevalk/pipe/foo" when TREVALK_PIPE_DIR is
    // unset.
    const std::string name = path.substr(kPipePrefixLength);
    // The name becomes one folder name: nothing in it may lead elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    folder = pipeDirectory() + "/" + name;
    return true;
}

std::vector<std::string> instanceSockets(const std::string& folder)
{
    std::vector<std::string> sockets;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return sockets;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        // Strictly longer than the suffix, so an entry named only ".sock" is skipped; the file
        // type is not checked here.
        if (name.size() > kSocketSuffixLength &&
            name.compare(name.size() - kSocketSuffixLength, kSocketSuffixLength, kSocketSuffix) == 0)
            sockets.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    return sockets;
}

} // namespace pipe
} // namespace platform
} // namespace trevalk
