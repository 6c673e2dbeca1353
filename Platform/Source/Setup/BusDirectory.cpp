/*
 * Reads the simulated BLE bus from the folder that ble::busDirectory names. devices picks out the
 * device folders by their address names, and readName, inRange and services each read one file or
 * socket in a device's folder. Nothing is cached, so each call sees the folder as it is at that
 * moment.
 */
#include "BusDirectory.h"

#include "../Bluetooth/BleBus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
bool isAddress(const std::string& name)
{
    // Lower-case hexadecimal digits do not match, so a folder whose name is in lower case is not a
    // device.
    return name.size() == 12 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); });
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

std::vector<Device> devices()
{
    std::vector<Device> found;
    const std::string root = ble::busDirectory();
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        return found;
    while (dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (!isAddress(name))
            continue;
        const std::string folder = root + "/" + name;
        struct stat st;
        // stat follows links, so a link to a folder also counts as a device.
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            found.push_back({name, folder});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Device& a, const Device& b) { return a.address < b.address; });
    return found;
}

bool readName(const Device& device, std::string& name)
{
    std::ifstream in(device.folder + "/name", std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    name = text.str();
    // A name written with a line end by hand keeps no line end.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return true;
}

bool inRange(const Device& device)
{
    const std::string path = device.folder + "/att.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit in sun_path with its terminator reads as out of range.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so a connect to a server whose backlog is full fails at once with EAGAIN
    // instead of waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A full backlog still means a listening server.
    const bool listening = rc == 0 || errno == EAGAIN;
    ::close(fd);
    return listening;
}

std::vector<std::string> services(const Device& device)
{
    std::ifstream in(device.folder + "/services");
    // Without a services file the device offers only the token service, while a file with no valid
    // line gives an empty list.
    if (!in)
        return {kTokenServiceUuid};
    std::vector<std::string> uuids;
    std::string line;
    while (std::getline(in, line))
    {
        line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }), line.end());
        // Whitespace is removed first, so an indented line or one ending in CR still counts; 38 is
        // the 36 UUID characters plus the two braces.
        if (line.size() == 38 && line.front() == '{' && line.back() == '}')
            uuids.push_back(upper(line));
    }
    return uuids;
}

} // namespace bus
} // namespace platform
} // namespace trevalk
