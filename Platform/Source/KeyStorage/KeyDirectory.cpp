#include "KeyDirectory.h"

#include "../File/FileSystem.h"
#include "../Text/HexDigits.h"
#include "CipherKeyBlob.h"
#include "LittleEndian.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevalk
{
namespace platform
{

namespace
{
const char* const kDefaultPath = "/var/lib/trevalk/keys";
const char* const kSuffix = ".key";
const std::size_t kHeaderSize = 16;
const BYTE kMagic[4] = {'T', 'V', 'K', 'S'};
const std::uint32_t kFormatVersion = 1;
// A key file is a few dozen bytes; anything much larger is not one of ours
// and is not read into memory.
const off_t kMaxFileSize = 4096;
// File names are at most 255 bytes; the temporary file adds "." and ".XXXXXX".
const std::size_t kMaxEncodedName = 255 - 4 - 8;
// A code unit that does not stand for itself: '%' and four upper-case hex digits.
const std::size_t kEscapedUnitDigits = 4;

bool standsForItself(char16_t unit)
{
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u'-';
}

std::string encodeName(const std::u16string& name)
{
    std::string encoded;
    for (char16_t unit : name)
    {
        if (standsForItself(unit))
        {
            encoded.push_back(static_cast<char>(unit));
            continue;
        }
        encoded.push_back('%');
        appendHex(encoded, unit, kEscapedUnitDigits, HexCase::Upper);
    }
    return encoded;
}

/// The name of a key file name, or false for any other file name.
bool decodeFileName(const std::string& fileName, std::u16string& name)
{
    const std::size_t suffixLength = std::strlen(kSuffix);
    if (fileName.size() <= suffixLength ||
        fileName.compare(fileName.size() - suffixLength, suffixLength, kSuffix) != 0)
        return false;
    const std::string encoded = fileName.substr(0, fileName.size() - suffixLength);
    std::u16string decoded;
    for (std::size_t i = 0; i < encoded.size();)
    {
        if (encoded[i] != '%')
        {
            decoded.push_back(static_cast<char16_t>(static_cast<unsigned char>(encoded[i])));
            ++i;
            continue;
        }
        const std::size_t digits = i + 1;
        std::uint64_t unit = 0;
        // Digits of either case are read; the spelling check below refuses
        // lower-case ones.
        if (!readHex(encoded, digits, kEscapedUnitDigits, unit))
            return false;
        decoded.push_back(static_cast<char16_t>(unit));
        i = digits + kEscapedUnitDigits;
    }
    // Only the one spelling that encodeName gives counts.
    if (!KeyDirectory::isValidName(decoded) || encodeName(decoded) != encoded)
        return false;
    name = decoded;
    return true;
}

SECURITY_STATUS statusOf(int error)
{
    switch (error)
    {
    case ENOENT:
        return NTE_BAD_KEYSET;
    case EACCES:
    case EPERM:
    case EROFS:
        return NTE_PERM;
    case ENOMEM:
        return NTE_NO_MEMORY;
    default:
        return NTE_FAIL;
    }
}

/// Whether the key folder or key file that info describes may be trusted
/// with keys, as ssh judges its own: owned by the process's account and
/// writable by no one else (neither group nor others). A refusal is written
/// to the standard error stream with the path and the reason.
bool isPrivate(const struct stat& info, const std::string& path, const char* what)
{
    const char* problem = nullptr;
    if (info.st_uid != ::geteuid())
        problem = "not owned by this process's account";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = "writable by other accounts";
    if (problem == nullptr)
        return true;
    std::fprintf(stderr, "trevalk key storage: refusing the %s %s: %s\n", what, path.c_str(), problem);
    return false;
}
} // namespace

std::string KeyDirectory::configuredPath()
{
    const char* value = std::getenv("TREVALK_KEYSTORE_DIR");
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultPath);
}

KeyDirectory::KeyDirectory(std::string path) : mPath(std::move(path)) {}

bool KeyDirectory::isValidName(const std::u16string& name)
{
    if (name.empty() || name.find(u'\0') != std::u16string::npos)
        return false;
    return encodeName(name).size() <= kMaxEncodedName;
}

std::string KeyDirectory::filePath(const std::u16string& name) const
{
    return mPath + "/" + encodeName(name) + kSuffix;
}

SECURITY_STATUS KeyDirectory::names(std::vector<std::u16string>& names) const
{
    names.clear();
    DIR* directory = ::opendir(mPath.c_str());
    if (directory == nullptr)
        return errno == ENOENT ? ERROR_SUCCESS : statusOf(errno);
    const int fd = ::dirfd(directory);
    struct stat folder;
    if (::fstat(fd, &folder) != 0 || !isPrivate(folder, mPath, "key folder"))
    {
        ::closedir(directory);
        return NTE_PERM;
    }
    while (const dirent* item = ::readdir(directory))
    {
        std::u16string name;
        if (!decodeFileName(item->d_name, name))
            continue;
        struct stat info;
        if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return ERROR_SUCCESS;
}

SECURITY_STATUS KeyDirectory::read(const std::u16string& name, Entry& entry) const
{
    if (!isValidName(name))
        return NTE_INVALID_PARAMETER;
    const SECURITY_STATUS folder = checkDirectory();
    if (folder != ERROR_SUCCESS)
        return folder;
    const std::string path = filePath(name);
    file::FileDescriptor fd;
    struct stat info;
    const int error = file::openPlainFile(path, file::Links::Refuse, fd, info);
    // A link, a folder or any other file that is not a plain one is no key file.
    if (error == ELOOP || error == EISDIR || error == ENXIO)
        return NTE_BAD_DATA;
    if (error != 0)
        return statusOf(error);
    if (info.st_size < static_cast<off_t>(kHeaderSize) || info.st_size > kMaxFileSize)
        return NTE_BAD_DATA;
    // A key that another account wrote, or could have, is not taken.
    if (!isPrivate(info, path, "key file"))
        return NTE_PERM;
    SecureBytes content(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    const int readError = file::readUpTo(fd.get(), content.data(), content.size(), got);
    fd.close();
    if (readError != 0 || got != content.size())
        return NTE_BAD_DATA;

    const BYTE* at = content.data();
    if (std::memcmp(at, kMagic, sizeof kMagic) != 0 || getLittleEndian32(at + 4) != kFormatVersion ||
        getLittleEndian32(at + 12) != content.size() - kHeaderSize)
        return NTE_BAD_DATA;
    std::u16string algorithm;
    SecureBytes key;
    const SECURITY_STATUS status =
        CipherKeyBlob::parse(at + kHeaderSize, content.size() - kHeaderSize, algorithm, key);
    if (status != ERROR_SUCCESS)
        return status;
    entry.exportPolicy = getLittleEndian32(at + 8);
    entry.blob = SecureBytes(at + kHeaderSize, content.size() - kHeaderSize);
    return ERROR_SUCCESS;
}

SECURITY_STATUS KeyDirectory::checkDirectory() const
{
    struct stat info;
    if (::stat(mPath.c_str(), &info) != 0)
        return errno == ENOENT ? NTE_BAD_KEYSET : statusOf(errno);
    if (!S_ISDIR(info.st_mode))
        return NTE_FAIL;
    return isPrivate(info, mPath, "key folder") ? ERROR_SUCCESS : NTE_PERM;
}

SECURITY_STATUS KeyDirectory::ensureDirectory() const
{
    struct stat info;
    if (::stat(mPath.c_str(), &info) == 0)
        return checkDirectory();
    // Create each missing component; only the last one holds keys.
    const int error = file::makeFolders(mPath, 0755, 0700);
    if (error != 0)
        return statusOf(error);
    if (::stat(mPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return NTE_FAIL;
    return ERROR_SUCCESS;
}

SECURITY_STATUS KeyDirectory::write(const std::u16string& name, const Entry& entry, bool replace) const
{
    if (!isValidName(name))
        return NTE_INVALID_PARAMETER;
    SECURITY_STATUS status = ensureDirectory();
    if (status != ERROR_SUCCESS)
        return status;

    const SecureBytes& blob = entry.blob;
    SecureBytes content(kHeaderSize + blob.size());
    std::memcpy(content.data(), kMagic, sizeof kMagic);
    putLittleEndian32(content.data() + 4, kFormatVersion);
    putLittleEndian32(content.data() + 8, entry.exportPolicy);
    putLittleEndian32(content.data() + 12, static_cast<std::uint32_t>(blob.size()));
    std::memcpy(content.data() + kHeaderSize, blob.data(), blob.size());

    // The new file is private to this account from the start (mode 0600), so
    // the key is never readable by others, not even for a moment. Without
    // replace, a key stored meanwhile by another handle or process is never
    // replaced.
    const int error =
        file::writeFileAtomically(mPath, encodeName(name) + kSuffix, content.data(), content.size(),
                                  replace ? file::Existing::Replace : file::Existing::Keep);
    if (error == EEXIST && !replace)
        return NTE_EXISTS;
    return error == 0 ? ERROR_SUCCESS : statusOf(error);
}

SECURITY_STATUS KeyDirectory::remove(const std::u16string& name) const
{
    if (!isValidName(name))
        return NTE_INVALID_PARAMETER;
    const SECURITY_STATUS folder = checkDirectory();
    if (folder != ERROR_SUCCESS)
        return folder;
    if (::unlink(filePath(name).c_str()) != 0)
        return statusOf(errno);
    file::syncFolder(mPath);
    return ERROR_SUCCESS;
}

} // namespace platform
} // namespace trevalk
