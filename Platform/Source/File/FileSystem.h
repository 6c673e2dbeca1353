// Folders, whole-file writes, reads of files from outside and descriptors for
// the stand-ins that keep their state in files (key storage, registry, pipe
// directory, the BLE bus's device folders). Every call returns 0 or the errno
// of the step that failed; each caller turns that into its own error codes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace trevalk
{
namespace platform
{
namespace file
{

/// Owns a file descriptor (or none, -1) and closes it when it goes.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) noexcept : mFd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return mFd; }
    bool valid() const noexcept { return mFd >= 0; }
    /// Hands the descriptor to the caller, who closes it.
    int release() noexcept;
    /// Closes the descriptor held, if any, and holds fd in its place.
    void reset(int fd) noexcept;
    /// Closes the descriptor now. Returns 0 or close's errno; the descriptor is
    /// gone either way.
    int close() noexcept;

private:
    int mFd;
};

/// How a new folder gets its mode.
enum class FolderMode
{
    UnderUmask, ///< mkdir's: the mode less the process's umask
    Exact,      ///< the mode as given, whatever the umask (set after mkdir; if
                ///< that fails the folder keeps mkdir's mode)
};

/// Creates the folder path with mode. Returns 0, EEXIST when anything of that
/// name is there already (a folder, a file or a link, left as it is), or
/// mkdir's errno.
int makeFolder(const std::string& path, mode_t mode, FolderMode how = FolderMode::UnderUmask);

/// Creates each missing folder of path: the parents with parentMode under the
/// umask, path itself as makeFolder(path, mode, how). Folders that exist are
/// left as they are. Returns 0 or the errno of the first mkdir that failed
/// otherwise than with EEXIST; failedFolder, when given, then names that folder.
int makeFolders(const std::string& path, mode_t parentMode, mode_t mode,
                FolderMode how = FolderMode::UnderUmask, std::string* failedFolder = nullptr);

/// What an atomic write does when the target name is taken.
enum class Existing
{
    Replace, ///< the new file takes the name (rename: a link there is replaced, not followed)
    Keep,    ///< the write fails with EEXIST (link: a link there counts as taken)
};

/// Writes size bytes at data as the file fileName in folder, all at once: the
/// bytes go into a new file ".<fileName>.XXXXXX" beside it, made with mode 0600
/// under the umask (so no other account can read them at any moment) and given
/// mode when one is named, are synced, and the file is closed and put in
/// place; then the folder is synced. On failure the new file is removed and
/// whatever was at fileName is as it was. Returns 0 or the errno.
int writeFileAtomically(const std::string& folder, const std::string& fileName, const void* data,
                        std::size_t size, Existing existing, std::optional<mode_t> mode = std::nullopt);

/// Whether a symbolic link as the last part of a path is followed.
enum class Links
{
    Follow,
    Refuse, ///< O_NOFOLLOW: a link gives ELOOP
};

/// Opens the file at path for reading as input that someone else put there:
/// the open never waits (O_NONBLOCK, so a FIFO without a writer or a device
/// does not hold it), and only a plain file is taken, so that no read waits
/// either (a FIFO whose writer sends nothing) or goes on for ever (a device).
/// Returns 0 with fd holding the file and info its fstat; or open's or
/// fstat's errno, EISDIR for a folder, ENXIO for anything else that is not a
/// plain file (FIFO, device; open itself gives ENXIO for a socket).
int openPlainFile(const std::string& path, Links links, FileDescriptor& fd, struct stat& info);

/// Reads from fd into data until size bytes are in or the file ends; got is
/// the count read. Returns 0 or read's errno (an interrupted read is retried).
int readUpTo(int fd, void* data, std::size_t size, std::size_t& got);

/// What readPlainFile does with a file longer than its limit.
enum class Longer
{
    Cut,    ///< the first limit bytes are the content; the rest is not read
    Refuse, ///< EFBIG
};

/// Reads the plain file at path (opened as openPlainFile does, a link
/// followed) into content, at most limit bytes of it. A longer file under
/// Longer::Refuse gives EFBIG, found from the file's size before anything is
/// read, or, for a file that grows meanwhile or whose size tells nothing,
/// from the one byte past the limit that the read takes at most; so no read
/// holds more than limit + 1 bytes. Returns 0 or the errno (openPlainFile's,
/// read's, EFBIG); content is unchanged unless 0. std::bad_alloc when the
/// content cannot be held.
int readPlainFile(const std::string& path, std::size_t limit, Longer longer, std::string& content);

/// Syncs the entries of folder (after a file in it was put in place or
/// removed). Returns 0 or the errno.
int syncFolder(const std::string& folder);

} // namespace file
} // namespace platform
} // namespace trevalk
