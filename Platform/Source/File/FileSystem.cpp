/*
 * Wraps POSIX file calls so that each returns 0 or an errno instead of setting it. FileDescriptor
 * owns one descriptor, so every early return below closes whatever was opened. writeFileAtomically
 * fills a temporary file beside the target through fill, then renames or links it into place and
 * syncs the folder. readPlainFile admits only regular files through openPlainFile, then reads them
 * in 4096-byte chunks through readUpTo, stopping at a limit.
 */
#include "FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace trevalk
{
namespace platform
{
namespace file
{

namespace
{
/// 0 or the errno of the write that failed; a write that takes nothing
/// counts as an I/O error.
int writeAll(int fd, const char* data, std::size_t size)
{
    // write may take only part of the buffer, so the loop goes on until every byte is taken.
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        // A zero-byte write with bytes still left would loop for ever, so it is reported as EIO.
        if (written == 0)
            return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

/// Writes, sets the mode, syncs and closes fd; 0 or the first errno.
int fill(FileDescriptor& fd, const void* data, std::size_t size, std::optional<mode_t> mode)
{
    int error = writeAll(fd.get(), static_cast<const char*>(data), size);
    if (error == 0 && mode && ::fchmod(fd.get(), *mode) != 0)
        error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    // The file is closed even after an error; the first error wins over close's.
    const int closed = fd.close();
    return error != 0 ? error : closed;
}
} // namespace

FileDescriptor::~FileDescriptor()
{
    close();
}

int FileDescriptor::release() noexcept
{
    const int fd = mFd;
    mFd = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept
{
    close();
    mFd = fd;
}

int FileDescriptor::close() noexcept
{
    if (mFd < 0)
        return 0;
    // release clears mFd before close, so the descriptor counts as gone even when close fails.
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

int makeFolder(const std::string& path, mode_t mode, FolderMode how)
{
    if (::mkdir(path.c_str(), mode) != 0)
        return errno;
    // chmod's result is ignored; on failure the folder keeps mkdir's mode.
    if (how == FolderMode::Exact)
        ::chmod(path.c_str(), mode);
    return 0;
}

int makeFolders(const std::string& path, mode_t parentMode, mode_t mode, FolderMode how,
                std::string* failedFolder)
{
    // The search starts at 1 so a leading '/' yields no empty part: "/run/trevalk/ble" tries
    // "/run" and "/run/trevalk" with parentMode, then the whole path with mode and how.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1))
    {
        const bool last = end == std::string::npos;
        const std::string part = last ? path : path.substr(0, end);
        if (!part.empty())
        {
            const int error = last ? makeFolder(part, mode, how) : makeFolder(part, parentMode);
            // EEXIST is accepted for any kind of entry; a file in a parent's place shows up at the
            // next mkdir, usually as ENOTDIR.
            if (error != 0 && error != EEXIST)
            {
                if (failedFolder != nullptr)
                    *failedFolder = part;
                return error;
            }
        }
        if (last)
            return 0;
    }
}

int writeFileAtomically(const std::string& folder, const std::string& fileName, const void* data,
                        std::size_t size, Existing existing, std::optional<mode_t> mode)
{
    const std::string target = folder + "/" + fileName;
    std::string temporary = folder + "/." + fileName + ".XXXXXX";
    // mkostemp fills in the XXXXXX in the string's own buffer and creates the file with mode 0600.
    FileDescriptor fd(::mkostemp(&temporary[0], O_CLOEXEC));
    if (!fd.valid())
        return errno;
    int error = fill(fd, data, size, mode);
    if (error == 0 && existing == Existing::Replace && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    // link() fails when the name is taken, so a file put there meanwhile by
    // another handle or process is never replaced.
    if (error == 0 && existing == Existing::Keep && ::link(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    // Under Keep the target name is a second link to the file, so the temporary name is dropped
    // after success as well; under Replace, rename has already moved it.
    if (error != 0 || existing == Existing::Keep)
        ::unlink(temporary.c_str());
    if (error != 0)
        return error;
    // The result of syncFolder is ignored, because the file is already in place.
    syncFolder(folder);
    return 0;
}

int openPlainFile(const std::string& path, Links links, FileDescriptor& fd, struct stat& info)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor opened(::open(path.c_str(), flags));
    if (!opened.valid())
        return errno;
    if (::fstat(opened.get(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!S_ISREG(info.st_mode))
        return ENXIO;
    // fd is only taken over once every check has passed, so the caller's fd is left as it was on
    // any failure.
    fd.reset(opened.release());
    return 0;
}

int readUpTo(int fd, void* data, std::size_t size, std::size_t& got)
{
    char* at = static_cast<char*>(data);
    got = 0;
    while (got < size)
    {
        const ssize_t count = ::read(fd, at + got, size - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    return 0;
}

int readPlainFile(const std::string& path, std::size_t limit, Longer longer, std::string& content)
{
    FileDescriptor fd;
    struct stat info;
    if (const int error = openPlainFile(path, Links::Follow, fd, info))
        return error;
    // The size from fstat refuses a long file before anything is read; the byte past the limit
    // catches a file that grows.
    if (longer == Longer::Refuse && static_cast<std::uintmax_t>(info.st_size) > limit)
        return EFBIG;
    // Under Refuse one byte past the limit is read. With limit 65536, sixteen full 4096-byte
    // chunks are read, then a chunk of 1 byte; if that byte arrives, the result is EFBIG.
    const std::size_t wanted = longer == Longer::Refuse ? limit + 1 : limit;
    std::string text;
    char buffer[4096];
    while (text.size() < wanted)
    {
        const std::size_t size = std::min(sizeof buffer, wanted - text.size());
        std::size_t got = 0;
        if (const int error = readUpTo(fd.get(), buffer, size, got))
            return error;
        text.append(buffer, got);
        // readUpTo stops short only at the end of the file, so a short chunk ends the loop.
        if (got < size)
            break;
    }
    if (text.size() > limit)
        return EFBIG;
    // swap leaves content unchanged on every error path above.
    content.swap(text);
    return 0;
}

int syncFolder(const std::string& folder)
{
    // O_DIRECTORY makes the open fail for anything that is not a folder.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

} // namespace file
} // namespace platform
} // namespace trevalk
