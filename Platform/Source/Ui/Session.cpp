/*
 * Finds the desktop name, the session id and a per-session folder from environment variables,
 * falling back to /proc/self/sessionid and to the user's runtime folder or /tmp. sessionFolder
 * creates the base and session folders with mode 0700 and refuses a base that the effective user
 * does not own. GetThreadDesktop returns a single fixed handle, and GetUserObjectInformationA
 * answers only the name query for that handle.
 */
#include "Session.h"

#include "windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Only characters that cannot change what a path names.
bool safeName(const std::string& text)
{
    // Rejects "." and ".." as well as any slash, so an id names exactly one folder below the base.
    if (text.empty() || text == "." || text == "..")
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

bool makeFolder(const std::string& path)
{
    // An existing path counts as made; for the base, sessionFolder then checks the owner and type
    // with stat.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    return false;
}
} // namespace

std::string desktopName()
{
    const std::string name = setting("TREVALK_DESKTOP");
    return name.empty() ? "Default" : name;
}

std::string sessionId()
{
    const std::string configured = setting("TREVALK_SESSION_ID");
    if (safeName(configured))
        return configured;
    // Read when the variable is unset or unsafe; for example, "a/b" from the environment is
    // ignored.
    std::ifstream file("/proc/self/sessionid");
    std::string id;
    if (file >> id && safeName(id))
        return id;
    return "0";
}

std::string sessionFolder()
{
    std::string base = setting("TREVALK_OBJECTS_DIR");
    if (base.empty())
    {
        const std::string runtime = setting("XDG_RUNTIME_DIR");
        // Without XDG_RUNTIME_DIR, the effective uid goes into the name, as in /tmp/trevalk-1000.
        base = runtime.empty() ? "/tmp/trevalk-" + std::to_string(geteuid()) : runtime + "/trevalk";
    }
    if (!makeFolder(base))
        return "";
    // A folder that another user made (in /tmp) is not ours to use.
    struct stat info
    {
    };
    if (stat(base.c_str(), &info) != 0 || info.st_uid != geteuid() || !S_ISDIR(info.st_mode))
        return "";
    const std::string folder = base + "/session-" + sessionId();
    return makeFolder(folder) ? folder : "";
}

} // namespace ui
} // namespace platform
} // namespace trevalk

namespace
{
HDESK const kDesktop = reinterpret_cast<HDESK>(static_cast<std::uintptr_t>(0x500000));
}

HDESK GetThreadDesktop(DWORD)
{
    return kDesktop;
}

BOOL GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length, LPDWORD lengthNeeded)
{
    if (object != kDesktop)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (index != UOI_NAME)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string name = trevalk::platform::ui::desktopName();
    // needed counts the terminating zero and is reported through lengthNeeded even when the buffer
    // is too small, so a caller can retry with that size.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (lengthNeeded != nullptr)
        *lengthNeeded = needed;
    if (info == nullptr || length < needed)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, name.c_str(), needed);
    return TRUE;
}
