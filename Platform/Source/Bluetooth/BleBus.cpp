/*
 * Maps between the BLE bus's two device-path forms and the device folders they name, and reads the
 * bus settings from the environment. parseDevicePath accepts the Windows-shaped path, and falls
 * back to the folder-and-UUID path for any text without its prefix. Both forms go through
 * parseGuid and hexValue, and both hand back the address in upper case. devicePath builds only the
 * Windows-shaped form, from guidText in lower case.
 */
#include "BleBus.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace trevalk
{
namespace platform
{
namespace ble
{

namespace
{
const char kDefaultBusDirectory[] = "/run/trevalk/ble";
const DWORD kDefaultAttTimeout = 30000;
const char kPathPrefix[] = "\\\\?\\BTHLEDevice#";
const char kAddressMarker[] = "_Dev_";
const std::size_t kAddressLength = 12;
const std::size_t kGuidTextLength = 38;

// -1 for any character that is not a hex digit of either case; callers treat that as rejecting the
// whole text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The caller must ensure that text holds pos + digits characters. With at most eight digits, the
// value cannot overflow.
bool readHex(const std::string& text, std::size_t pos, std::size_t digits, unsigned long long& value)
{
    value = 0;
    for (std::size_t i = 0; i < digits; ++i)
    {
        const int v = hexValue(text[pos + i]);
        if (v < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(v);
    }
    return true;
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
    // A trailing non-digit (as in "500ms"), zero, or a value beyond a signed 32-bit int all fall
    // back to the default, not to a partial parse.
    if (*end != '\0' || parsed == 0 || parsed > 0x7FFFFFFFul)
        return kDefaultAttTimeout;
    return static_cast<DWORD>(parsed);
}

std::string guidText(const GUID& g, bool upperCase)
{
    // 38 characters plus the terminator: the braces, 32 digits and four dashes.
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof text,
                  upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseGuid(const std::string& text, GUID& guid)
{
    // The length and dash checks come first, so every readHex below stays within the text.
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    unsigned long long v = 0;
    GUID g{};
    if (!readHex(text, 1, 8, v))
        return false;
    g.Data1 = static_cast<DWORD>(v);
    if (!readHex(text, 10, 4, v))
        return false;
    g.Data2 = static_cast<WORD>(v);
    if (!readHex(text, 15, 4, v))
        return false;
    g.Data3 = static_cast<WORD>(v);
    // Data4's first two bytes sit before the fourth dash (offsets 20 and 22). The remaining six
    // follow it (offsets 25 to 35).
    const std::size_t data4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i)
    {
        if (!readHex(text, data4[i], 2, v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    // Written only on success, so a failed parse leaves guid unchanged.
    guid = g;
    return true;
}

std::string devicePath(const std::string& address, const GUID& service)
{
    std::string upper = address;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The UUID goes in lower case and the address in upper case. An address of "d0b5c2a01f3e"
    // therefore yields "..._Dev_D0B5C2A01F3E".
    return kPathPrefix + guidText(service, false) + kAddressMarker + upper;
}

namespace
{
bool isAddress(const std::string& text)
{
    if (text.size() != kAddressLength)
        return false;
    for (char c : text)
        if (hexValue(c) < 0)
            return false;
    return true;
}

/// The enumeration's form: device folder, '#', service UUID in braces.
bool parseFolderPath(const std::string& path, std::string& folder, std::string& address, GUID& service)
{
    // The last '/' before the last '#' must end the directory, and exactly twelve characters must
    // lie between them. For example, ".../ble/D0B5C2A01F3E#{...}" gives a folder of
    // ".../ble/D0B5C2A01F3E".
    const std::size_t hash = path.rfind('#');
    const std::size_t slash = path.rfind('/', hash);
    if (hash == std::string::npos || slash == std::string::npos || hash != slash + 1 + kAddressLength)
        return false;
    const std::string name = path.substr(slash + 1, kAddressLength);
    GUID guid{};
    if (!isAddress(name) || !parseGuid(path.substr(hash + 1), guid))
        return false;
    folder = path.substr(0, hash);
    address = name;
    for (char& c : address)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    service = guid;
    return true;
}
} // namespace

bool parseDevicePath(const std::string& path, std::string& folder, std::string& address, GUID& service)
{
    const std::size_t prefix = sizeof kPathPrefix - 1;
    const std::size_t marker = sizeof kAddressMarker - 1;
    // Any text without the Windows prefix, matched in any case, is tried as the folder form
    // instead.
    if (strncasecmp(path.c_str(), kPathPrefix, prefix) != 0)
        return parseFolderPath(path, folder, address, service);
    // With the length fixed, exactly twelve characters remain after the marker for the address.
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
    std::string upper = path.substr(prefix + kGuidTextLength + marker);
    for (char& c : upper)
    {
        if (hexValue(c) < 0)
            return false;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    address = upper;
    service = guid;
    // The folder comes from the current bus directory, not from the path. Each call therefore
    // reads TREVALK_BLE_DIR again.
    folder = deviceFolder(upper);
    return true;
}

std::string deviceFolder(const std::string& address)
{
    return busDirectory() + "/" + address;
}

} // namespace ble
} // namespace platform
} // namespace trevalk
