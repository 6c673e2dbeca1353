// Ordinary files (for appending), their sizes and times, and the calls on
// files and folders by path.
#include "LocalFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace file
{

namespace
{
// The mode of a file that CreateFileA makes, before the umask.
const mode_t kCreateMode = 0640;

// Seconds between 1 January 1601 and 1 January 1970.
const unsigned long long kEpochDifference = 11644473600ULL;

// Converts Unix time to FILETIME's 100-nanosecond ticks since 1601. For example, second 0 gives
// 11644473600 * 10000000 = 116444736000000000 ticks, and nanoseconds below 100 are dropped.
FILETIME fileTime(long long seconds, long long nanoseconds)
{
    const unsigned long long ticks =
        (static_cast<unsigned long long>(seconds) + kEpochDifference) * 10000000ULL +
        static_cast<unsigned long long>(nanoseconds) / 100ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Only folders and symbolic links get their own attribute; regular files, FIFOs, sockets and
// devices all report FILE_ATTRIBUTE_NORMAL.
DWORD attributesOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_NORMAL;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// "*" any characters, "?" one; nothing else is special.
bool matches(const char* pattern, const char* name)
{
    if (*pattern == '\0')
        return *name == '\0';
    // A '*' first matches nothing, then takes one name character and tries again with the same
    // '*'. For "*.log" against "a.log", the empty try fails at 'a', and the second try takes 'a'
    // before the rest matches.
    if (*pattern == '*')
        return matches(pattern + 1, name) || (*name != '\0' && matches(pattern, name + 1));
    if (*name == '\0')
        return false;
    return (*pattern == '?' || *pattern == *name) && matches(pattern + 1, name + 1);
}
} // namespace

// Unlisted errno values fall to ERROR_GEN_FAILURE, such as EAGAIN from a non-blocking write.
DWORD errorOf(int error)
{
    switch (error)
    {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    // A FIFO without a reader, or a device that is not there.
    case ENXIO:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HANDLE LocalFile::open(const std::string& path, DWORD creationDisposition, DWORD flagsAndAttributes)
{
    // The descriptor only appends, and a missing file is created. OPEN_ALWAYS keeps an existing
    // file, while CREATE_NEW adds O_EXCL so an existing file fails with ERROR_FILE_EXISTS.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    if (creationDisposition == CREATE_NEW)
        flags |= O_EXCL;
    else if (creationDisposition != OPEN_ALWAYS)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A symbolic link as the last component is then not followed; open fails with ELOOP, reported
    // as ERROR_CANT_RESOLVE_FILENAME.
    if (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT)
        flags |= O_NOFOLLOW;
    // O_NONBLOCK: a FIFO at the path does not hang the caller.
    const int fd = ::open(path.c_str(), flags, kCreateMode);
    if (fd < 0)
    {
        SetLastError(errorOf(errno));
        return INVALID_HANDLE_VALUE;
    }
    // The object owns the descriptor before the type check, so the early return below destroys it
    // and closes the descriptor.
    auto file = std::make_shared<LocalFile>(fd);
    struct stat status;
    // Only regular files become handles; a FIFO, device or socket at the path is refused as access
    // denied.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return insertHandle(file);
}

LocalFile::LocalFile(int fd) : mFd(fd) {}

LocalFile::~LocalFile()
{
    ::close(mFd);
}

// Loops because write may take fewer bytes than asked. On failure, written still reports the bytes
// that went out before it.
BOOL LocalFile::write(LPCVOID buffer, DWORD size, LPDWORD written)
{
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < size)
    {
        const ssize_t count = ::write(mFd, bytes + done, size - done);
        // A write interrupted by a signal before writing anything is retried.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            if (written)
                *written = done;
            // A write that takes zero bytes without an errno is reported as ERROR_DISK_FULL, so
            // the loop cannot spin.
            return fail(count < 0 ? errorOf(errno) : ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(count);
    }
    if (written)
        *written = done;
    return TRUE;
}

BOOL LocalFile::size(PLARGE_INTEGER size) const
{
    struct stat status;
    if (::fstat(mFd, &status) != 0)
        return fail(errorOf(errno));
    size->QuadPart = static_cast<LONGLONG>(status.st_size);
    return TRUE;
}

BOOL LocalFile::times(LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) const
{
    struct stat status;
    if (::fstat(mFd, &status) != 0)
        return fail(errorOf(errno));
    // Each output pointer may be null; only the times asked for are filled.
    if (lastAccess)
        *lastAccess = fileTime(status.st_atim.tv_sec, status.st_atim.tv_nsec);
    if (lastWrite)
        *lastWrite = fileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (creation)
    {
        struct statx extended;
        // statx on the descriptor itself (empty path with AT_EMPTY_PATH) asks for the birth time.
        // When the call fails or the filesystem does not supply it, the creation time is zero.
        if (::statx(mFd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME))
            *creation = fileTime(extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec);
        else
            *creation = FILETIME{0, 0};
    }
    return TRUE;
}

FileSearch::FileSearch(std::vector<WIN32_FIND_DATAA> entries) : mEntries(std::move(entries)), mNext(0) {}

// CloseHandle refuses search handles, so FindClose is the only way to release one.
bool FileSearch::closableByCloseHandle() const
{
    return false;
}

bool FileSearch::next(WIN32_FIND_DATAA& entry)
{
    // The lock gives each entry to exactly one caller when several threads advance the same
    // search.
    std::lock_guard<std::mutex> guard(mMutex);
    if (mNext >= mEntries.size())
        return false;
    entry = mEntries[mNext++];
    return true;
}

} // namespace file
} // namespace platform
} // namespace trevalk

using trevalk::platform::findHandleAs;
using trevalk::platform::file::FileSearch;
using trevalk::platform::file::LocalFile;

namespace
{
BOOL failWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL failWithErrno()
{
    return failWith(trevalk::platform::file::errorOf(errno));
}
} // namespace

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    // A handle of another kind, or a closed one, is rejected before the output pointer is checked.
    auto file = findHandleAs<LocalFile>(hFile);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    if (lpFileSize == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    return file->size(lpFileSize);
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime)
{
    auto file = findHandleAs<LocalFile>(hFile);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    return file->times(lpCreationTime, lpLastAccessTime, lpLastWriteTime);
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    struct stat status;
    if (lpFileName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    // lstat reports a symbolic link itself, so a link to a folder shows as a reparse point, not a
    // directory.
    if (::lstat(lpFileName, &status) != 0)
    {
        // The last error is set here; this call reports failure through INVALID_FILE_ATTRIBUTES
        // rather than FALSE.
        failWithErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    return trevalk::platform::file::attributesOf(status.st_mode);
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (lpFileName == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    return ::unlink(lpFileName) == 0 ? TRUE : failWithErrno();
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    // Only MOVEFILE_REPLACE_EXISTING is accepted; any other flag bit is refused.
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr ||
        (dwFlags & ~MOVEFILE_REPLACE_EXISTING) != 0)
        return failWith(ERROR_INVALID_PARAMETER);
    if (dwFlags & MOVEFILE_REPLACE_EXISTING)
        return ::rename(lpExistingFileName, lpNewFileName) == 0 ? TRUE : failWithErrno();
    // RENAME_NOREPLACE makes the kernel refuse an existing target atomically, with no gap between
    // a check and the rename.
    if (::renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE) == 0)
        return TRUE;
    // An existing target gives ERROR_ALREADY_EXISTS here, not the ERROR_FILE_EXISTS that errorOf
    // maps EEXIST to.
    return errno == EEXIST ? failWith(ERROR_ALREADY_EXISTS) : failWithErrno();
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (lpFileName == nullptr || lpFindFileData == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try
    {
        const std::string pattern(lpFileName);
        const std::string::size_type slash = pattern.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
        const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
        DIR* directory = ::opendir(folder.c_str());
        if (directory == nullptr)
        {
            // Any opendir failure, including a permission error, is reported as
            // ERROR_PATH_NOT_FOUND.
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        std::vector<WIN32_FIND_DATAA> entries;
        while (const dirent* entry = ::readdir(directory))
        {
            // Names of MAX_PATH bytes or more cannot fit cFileName with its zero, so they are
            // skipped. readdir also yields "." and "..", which "*" matches.
            if (std::strlen(entry->d_name) >= MAX_PATH ||
                !trevalk::platform::file::matches(namePattern.c_str(), entry->d_name))
                continue;
            // Zero-initialised: an entry whose fstatat fails is still listed with zero attributes,
            // times and size, and no entry gets a creation time.
            WIN32_FIND_DATAA data{};
            std::strcpy(data.cFileName, entry->d_name);
            struct stat status;
            if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            {
                data.dwFileAttributes = trevalk::platform::file::attributesOf(status.st_mode);
                data.ftLastAccessTime =
                    trevalk::platform::file::fileTime(status.st_atim.tv_sec, status.st_atim.tv_nsec);
                data.ftLastWriteTime =
                    trevalk::platform::file::fileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
                const unsigned long long size = static_cast<unsigned long long>(status.st_size);
                // For example, 5000000000 bytes give nFileSizeHigh 1 and nFileSizeLow 705032704.
                data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
                data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
            }
            entries.push_back(data);
        }
        ::closedir(directory);
        if (entries.empty())
        {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        *lpFindFileData = entries.front();
        // The first match goes straight to the caller and the handle keeps only the rest, so the
        // first FindNextFileA returns the second match.
        entries.erase(entries.begin());
        return trevalk::platform::insertHandle(std::make_shared<FileSearch>(std::move(entries)));
    }
    catch (...)
    {
        // No C++ exception leaves a call of this C interface.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    auto search = findHandleAs<FileSearch>(hFindFile);
    if (!search)
        return failWith(ERROR_INVALID_HANDLE);
    if (lpFindFileData == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    return search->next(*lpFindFileData) ? TRUE : failWith(ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE hFindFile)
{
    // The kind check keeps FindClose from removing a file or any other non-search handle.
    if (!findHandleAs<FileSearch>(hFindFile))
        return failWith(ERROR_INVALID_HANDLE);
    // No onClose runs; the search is freed once no call still holds it.
    trevalk::platform::removeHandle(hFindFile);
    return TRUE;
}
