// Version resources: the "trevalk_version" section that TREVALK_VERSION_RESOURCE
// writes into an ELF file, read back from the file.
#include "windows.h"

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Matched together with its terminating NUL, so a section whose name only begins with these
// characters does not match.
const char kSectionName[] = "trevalk_version";
// Every version block begins with this text and its NUL; VerQueryValueA refuses blocks that do
// not.
const char kMagic[] = "TREVALK-VERSION";

bool isFile(const std::string& path)
{
    // A name counts as present when it is readable.
    return access(path.c_str(), R_OK) == 0;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // A path without a slash is in the current folder. For example, "/opt/app/prog" gives
    // "/opt/app".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The file that a name stands for: a path as given; a bare name searched as a
// module is (see winver.h).
std::string locate(const std::string& name)
{
    // A name with a slash is taken as a path and is not searched for.
    if (name.find('/') != std::string::npos)
        return isFile(name) ? name : "";
    std::vector<std::string> names{name};
    const std::string suffix = ".dll";
    // For example, "Tools.DLL" tries itself, then "libTools.so", then "Tools.so". The suffix is
    // compared without regard to case, and a name of just ".dll" adds nothing.
    if (name.size() > suffix.size() &&
        strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0)
    {
        const std::string stem = name.substr(0, name.size() - suffix.size());
        names.push_back("lib" + stem + ".so");
        names.push_back(stem + ".so");
    }
    std::vector<std::string> folders;
    char program[4096] = {};
    // The buffer is zeroed and one byte is left spare, because readlink adds no NUL. Search order
    // is the program's folder, then ".", then each TREVALK_MODULE_PATH entry. Every name is tried
    // in one folder before moving to the next.
    if (readlink("/proc/self/exe", program, sizeof program - 1) > 0)
        folders.push_back(folderOf(program));
    folders.push_back(".");
    if (const char* path = std::getenv("TREVALK_MODULE_PATH"))
    {
        std::string list(path);
        std::size_t start = 0;
        // Splits on ':' and drops empty entries. For example, "a::b:" yields "a" and "b". The <=
        // lets the last entry, which has no ':' after it, be taken.
        while (start <= list.size())
        {
            const auto end = std::min(list.find(':', start), list.size());
            if (end > start)
                folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& folder : folders)
        for (const auto& candidate : names)
            if (isFile(folder + "/" + candidate))
                return folder + "/" + candidate;
    return "";
}

template <class T> bool readAt(std::ifstream& file, std::uint64_t offset, T& value)
{
    file.seekg(static_cast<std::streamoff>(offset));
    // Reads the raw bytes of a fixed-size header at an absolute offset; a short read gives false.
    return static_cast<bool>(file.read(reinterpret_cast<char*>(&value), sizeof value));
}

// The content of the version section of a 64-bit ELF file, from its magic
// on; false when the file is no such file or has no version resource.
bool readVersionSection(const std::string& path, std::string& content)
{
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    // Only a 64-bit ELF with standard-size section headers and an in-range name-table index is
    // read. Anything else, such as a 32-bit ELF, reports no version resource.
    if (!file || !readAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    Elf64_Shdr names{};
    // The section-name string table is read first so that each section's sh_name can be resolved.
    if (!readAt(file, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names))
        return false;
    for (unsigned i = 0; i < header.e_shnum; ++i)
    {
        Elf64_Shdr section{};
        if (!readAt(file, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), section))
            return false;
        char name[sizeof kSectionName] = {};
        // A name offset outside the string table is skipped rather than read.
        if (section.sh_name >= names.sh_size)
            continue;
        file.seekg(static_cast<std::streamoff>(names.sh_offset + section.sh_name));
        file.read(name, sizeof name);
        if (!file || std::memcmp(name, kSectionName, sizeof kSectionName) != 0 ||
            section.sh_type == SHT_NOBITS)
            continue;
        // A matching section over 1 MiB ends the search with false instead of being read.
        if (section.sh_size > (1u << 20))
            return false;
        content.resize(section.sh_size);
        file.seekg(static_cast<std::streamoff>(section.sh_offset));
        if (!file.read(&content[0], static_cast<std::streamsize>(content.size())))
            return false;
        // The entries are walked up to an empty name: the block must end in one.
        return content.size() > sizeof kMagic + 1 &&
               content.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) == 0 &&
               content[content.size() - 1] == '\0' && content[content.size() - 2] == '\0';
    }
    // No section carries the name, so there is no version resource.
    return false;
}

bool versionResource(LPCSTR fileName, std::string& content)
{
    // A null name is handled like a name that cannot be found.
    const std::string path = fileName != nullptr ? locate(fileName) : "";
    if (path.empty())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!readVersionSection(path, content))
    {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle)
{
    // The handle output is zeroed on every call, even when the call fails.
    if (handle != nullptr)
        *handle = 0;
    std::string content;
    if (!versionResource(fileName, content))
        return 0;
    // The whole section, magic included, which is exactly the size GetFileVersionInfoA then
    // requires.
    return static_cast<DWORD>(content.size());
}

// Locates and reads the file again on each call; the second argument is not used.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD size, LPVOID data)
{
    std::string content;
    if (data == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!versionResource(fileName, content))
        return FALSE;
    // A buffer smaller than the section fails without copying anything.
    if (size < content.size())
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, content.data(), content.size());
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length)
{
    if (length != nullptr)
        *length = 0;
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr)
        return FALSE;
    const char* p = static_cast<const char*>(block);
    // The block must start with the magic and its NUL, as GetFileVersionInfoA copied it.
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return FALSE;
    p += sizeof kMagic;
    // Entries: name NUL value NUL, ended by an empty name.
    while (*p != '\0')
    {
        const char* name = p;
        const char* value = name + std::strlen(name) + 1;
        // Names are compared without regard to case, and the first matching entry wins.
        if (strcasecmp(name, subBlock) == 0)
        {
            *buffer = const_cast<char*>(value);
            *length = static_cast<UINT>(std::strlen(value) + 1);
            // length counts the value's NUL, and buffer points into the caller's block itself.
            return TRUE;
        }
        // The next entry starts right after this value's NUL; the walk stops at the empty name
        // that readVersionSection required at the end.
        p = value + std::strlen(value) + 1;
    }
    return FALSE;
}
