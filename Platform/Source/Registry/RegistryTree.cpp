#include "RegistryTree.h"

#include <Poco/Exception.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Creates folder and its missing parents (mode 0755).
void makeFolders(const std::string& folder)
{
    std::string::size_type position = 0;
    while (position != std::string::npos)
    {
        position = folder.find('/', position + 1);
        const std::string prefix = folder.substr(0, position);
        if (prefix.empty())
            continue;
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            throw Poco::FileException("cannot create registry key folder " + prefix, errorText(errno));
    }
}

void writeAll(int fd, const std::string& data, const std::string& path)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw Poco::FileException("cannot write registry value " + path, errorText(errno));
        done += static_cast<std::size_t>(written);
    }
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return mFd; }
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};
} // namespace

std::string treeDirectory()
{
    const char* directory = std::getenv("TREVALK_REGISTRY_DIR");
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
    // O_NONBLOCK: a FIFO in the tree must not hang the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw Poco::FileException("cannot read registry value " + path, errorText(errno));
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        throw Poco::FileException("cannot read registry value " + path, errorText(errno));
    if (S_ISDIR(status.st_mode))
        return false;
    if (!S_ISREG(status.st_mode))
        throw Poco::FileException("registry value is not a plain file", path);
    // The limit holds for the file (a final line feed comes on top); a file
    // that grows while it is read is cut at one byte past it, so nothing
    // larger is ever held in memory.
    const std::size_t limit = kMaxValueSize + 1;
    if (status.st_size > static_cast<off_t>(limit))
        throw tooLarge(path);

    std::string text;
    char buffer[4096];
    while (text.size() <= limit)
    {
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t count = ::read(fd.get(), buffer, wanted);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw Poco::FileException("cannot read registry value " + path, errorText(errno));
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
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
    makeFolders(folder);
    std::string temporary = folder + "/." + name + ".XXXXXX";
    FileDescriptor fd(::mkostemp(&temporary[0], O_CLOEXEC));
    if (fd.get() < 0)
        throw Poco::FileException("cannot write registry value " + folder + "/" + name, errorText(errno));
    try
    {
        std::string content = value;
        if (!content.empty() && content.back() == '\n')
            content += '\n';
        writeAll(fd.get(), content, temporary);
        if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)
            throw Poco::FileException("cannot write registry value " + temporary, errorText(errno));
        if (::close(fd.release()) != 0)
            throw Poco::FileException("cannot write registry value " + temporary, errorText(errno));
        const std::string target = folder + "/" + name;
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw Poco::FileException("cannot write registry value " + target, errorText(errno));
    }
    catch (...)
    {
        ::unlink(temporary.c_str());
        throw;
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
}

void removeValue(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Poco::FileException("cannot remove registry value " + path, errorText(errno));
}

std::vector<std::string> list(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        return names;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace registry
} // namespace platform
} // namespace trevalk
