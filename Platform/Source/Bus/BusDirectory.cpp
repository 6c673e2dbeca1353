#include "BusDirectory.h"

#include "../File/FileSystem.h"
#include "../Text/GuidText.h"
#include "../Text/HexDigits.h"
#include "winerror.h"

#include <dirent.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace trevalk
{
namespace platform
{
namespace bus
{

const char* const kTokenServiceUuid = "{A63928C5-F337-4181-9412-09B8A6D8826F}";

namespace
{
const char kDefaultBusDirectory[] = "/run/trevalk/ble";
const DWORD kDefaultAttTimeout = 30000;
const char kPathPrefix[] = "\\\\?\\BTHLEDevice#";
const char kAddressMarker[] = "_Dev_";
const std::size_t kAddressLength = 12;
const std::size_t kGuidTextLength = 38;

/// Twelve hexadecimal digits of either case (an address in a device path).
bool isHexAddress(const std::string& text)
{
    return text.size() == kAddressLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

/// Twelve upper-case hexadecimal digits: the name of a device folder.
bool isFolderName(const std::string& name)
{
    return name.size() == kAddressLength &&
           std::all_of(name.begin(), name.end(), [](char c) { return isHexDigit(c, HexCase::Upper); });
}

std::string toUpper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

std::string busDirectory()
{
    const char* value = std::getenv("TREVALK_BLE_DIR");
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultBusDirectory);
}

DWORD attTimeoutMilliseconds()
{
    const char* value = std::getenv("TREVALK_BLE_ATT_TIMEOUT_MS");
    if (value == nullptr || *value == '\0')
        return kDefaultAttTimeout;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(value, &end, 10);
    if (*end != '\0' || parsed == 0 || parsed > 0x7FFFFFFFul)
        return kDefaultAttTimeout;
    return static_cast<DWORD>(parsed);
}

std::vector<Device> devices()
{
    std::vector<Device> found;
    const std::string root = busDirectory();
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        return found;
    while (dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (!isFolderName(name))
            continue;
        const std::string folder = root + "/" + name;
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            found.push_back({name, folder});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const Device& a, const Device& b) { return a.address < b.address; });
    return found;
}

bool readName(const Device& device, std::string& name)
{
    // The file is outside input: read no more than a name can be, whatever its
    // size, and nothing that would hold the scan (a FIFO, a device).
    if (file::readPlainFile(device.folder + "/name", kMaxNameBytes, file::Longer::Cut, name) != 0)
        return false;
    // A name written with a line end by hand keeps no line end.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return true;
}

namespace
{
/// Whether errno tells that this process ran out of descriptors or memory,
/// which says nothing of the device; error: its Win32 code.
bool outOfResources(int failure, DWORD& error)
{
    switch (failure)
    {
    case EMFILE:
    case ENFILE:
        error = ERROR_TOO_MANY_OPEN_FILES;
        return true;
    case ENOMEM:
    case ENOBUFS:
        error = ERROR_NOT_ENOUGH_MEMORY;
        return true;
    default:
        return false;
    }
}
} // namespace

Range inRange(const Device& device, DWORD& error)
{
    error = 0;
    const std::string path = attSocketPath(device.folder);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return Range::Out;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return outOfResources(errno, error) ? Range::Unknown : Range::Out;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int failure = errno;
    ::close(fd);
    // A full backlog still means a listening server.
    if (rc == 0 || failure == EAGAIN)
        return Range::In;
    return outOfResources(failure, error) ? Range::Unknown : Range::Out;
}

std::vector<std::string> services(const Device& device)
{
    // Outside input as the name is; a file that cannot be read whole counts as none.
    std::string text;
    if (file::readPlainFile(device.folder + "/services", kMaxServicesBytes, file::Longer::Refuse, text) != 0)
        return {kTokenServiceUuid};
    std::istringstream in(text);
    std::vector<std::string> uuids;
    std::string line;
    while (std::getline(in, line))
    {
        line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }),
                   line.end());
        if (line.size() == 38 && line.front() == '{' && line.back() == '}')
            uuids.push_back(toUpper(line));
    }
    return uuids;
}

std::string devicePath(const std::string& address, const GUID& service)
{
    return kPathPrefix + guidText(service, false) + kAddressMarker + toUpper(address);
}

namespace
{
/// The enumeration's form: device folder, '#', service UUID in braces.
bool parseFolderPath(const std::string& path, std::string& folder, std::string& address, GUID& service)
{
    const std::size_t hash = path.rfind('#');
    const std::size_t slash = path.rfind('/', hash);
    if (hash == std::string::npos || slash == std::string::npos || hash != slash + 1 + kAddressLength)
        return false;
    const std::string name = path.substr(slash + 1, kAddressLength);
    GUID guid{};
    if (!isHexAddress(name) || !parseGuid(path.substr(hash + 1), guid))
        return false;
    folder = path.substr(0, hash);
    address = toUpper(name);
    service = guid;
    return true;
}
} // namespace

bool parseDevicePath(const std::string& path, std::string& folder, std::string& address, GUID& service)
{
    const std::size_t prefix = sizeof kPathPrefix - 1;
    const std::size_t marker = sizeof kAddressMarker - 1;
    if (strncasecmp(path.c_str(), kPathPrefix, prefix) != 0)
        return parseFolderPath(path, folder, address, service);
    if (path.size() != prefix + kGuidTextLength + marker + kAddressLength)
        return false;
    if (strncasecmp(path.c_str(), kPathPrefix, prefix) != 0 ||
        strncasecmp(path.c_str() + prefix + kGuidTextLength, kAddressMarker, marker) != 0)
        return false;
    GUID guid{};
    if (!parseGuid(path.substr(prefix, kGuidTextLength), guid))
        return false;
    // Twelve hex digits and nothing else: the address becomes a folder name, so
    // no other character may reach the file system.
    const std::string upper = toUpper(path.substr(prefix + kGuidTextLength + marker));
    if (!isHexAddress(upper))
        return false;
    address = upper;
    service = guid;
    folder = deviceFolder(upper);
    return true;
}

std::string deviceFolder(const std::string& address)
{
    return busDirectory() + "/" + address;
}

std::string attSocketPath(const std::string& folder)
{
    return folder + "/att.sock";
}

} // namespace bus
} // namespace platform
} // namespace trevalk
