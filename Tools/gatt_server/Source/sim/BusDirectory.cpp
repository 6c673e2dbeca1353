/*
 * Provides the helpers of the simulated bus: the bus directory (from the environment or a fixed
 * fallback), Bluetooth addresses reduced to twelve upper-case hex digits, directory creation one
 * path prefix at a time, and whole-file replacement through a sibling ".tmp" file that is renamed
 * over the target. The functions share no state, and each one reports failure by throwing.
 */
#include "sim/BusDirectory.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace trevalk
{
namespace Simulator
{

std::string defaultBusDirectory()
{
    const char* value = std::getenv("TREVALK_BLE_DIR");
    // An empty variable counts as unset, so an exported but empty TREVALK_BLE_DIR still gives the
    // fallback.
    return value != nullptr && *value != '\0' ? std::string(value) : std::string("/run/trevalk/ble");
}

std::string normaliseAddress(const std::string& address)
{
    std::string digits;
    for (char c : address)
    {
        // Separators are dropped wherever they stand, so mixed forms such as "D0:B5-C2A01F3E" also
        // pass; only the hex digits and their count are checked.
        if (c == ':' || c == '-')
            continue;
        // The cast to unsigned char keeps negative char values out of isxdigit and toupper, where
        // they would be undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a Bluetooth address: " + address);
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 12)
        throw std::invalid_argument("not a Bluetooth address: " + address);
    return digits;
}

void makeDirectories(const std::string& path)
{
    if (path.empty())
        throw std::invalid_argument("empty directory name");
    // mkdir runs on every prefix that ends before a '/' and on the whole path. For "/a/b" that is
    // "/a" and then "/a/b". Starting at 1 keeps a leading '/' from giving an empty prefix.
    for (std::size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        // EEXIST is tolerated so that existing parents pass, but a plain file with that name also
        // gives EEXIST; the stat below is what catches that case.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create " + part);
    }
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), path);
}

void writeFileAtomically(const std::string& path, const std::string& content)
{
    // The temporary file sits beside the target, so the rename stays on one filesystem and readers
    // see either the old content or the new.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + temporary);
    std::size_t written = 0;
    while (written < content.size())
    {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // An interrupted write is retried without moving the offset.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::system_error(error, std::generic_category(), "cannot write " + temporary);
        }
        // A partial write only advances the offset, and the loop sends the rest.
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // rename replaces any existing file in one step. On failure the temporary file is removed so
    // it does not linger.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + path);
    }
}

} // namespace Simulator
} // namespace trevalk
