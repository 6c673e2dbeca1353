/*
 * Checks the POSIX file helpers. makeFolder and makeFolders set folder modes under the umask or
 * exactly, and writeFileAtomically writes with its Keep and Replace choices. The FileDescriptor
 * guard owns a descriptor, and readPlainFile, openPlainFile and readUpTo read files with a size
 * limit. Each test works in its own TempDirectory, and a test that changes the umask or the
 * file-size limit puts it back. namesIn lists a folder, so a test can see that a write left no
 * temporary file next to its target.
 */
#include "../../../Platform/Source/File/FileSystem.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using namespace trevalk::platform::file;
using trevalk::test::TempDirectory;

// Reads the whole file; a path that cannot be opened gives an empty string.
std::string contentOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void putFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path) << text;
}

/// The permission bits of path itself (a link is not followed).
mode_t modeOf(const std::string& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    // Masking with 07777 keeps the set-id and sticky bits along with the permissions, so 01777 can
    // be checked.
    return info.st_mode & 07777;
}

/// The names in folder, hidden ones included (so a temporary file left behind
/// shows).
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list instead of a failure.
    while (directory != nullptr)
    {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (directory != nullptr)
        ::closedir(directory);
    // Sorting makes the list compare equal to a written-out vector whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

/// Sets the process's umask for one test.
class UmaskScope
{
public:
    // umask returns the mask it replaces, and the destructor puts that mask back.
    explicit UmaskScope(mode_t mask) : mOld(::umask(mask)) {}
    ~UmaskScope() { ::umask(mOld); }

private:
    mode_t mOld;
};

int write(const std::string& folder, const std::string& name, const std::string& text, Existing existing,
          std::optional<mode_t> mode = std::nullopt)
{
    // Returns the helper's result, which is 0 on success or an errno value.
    return writeFileAtomically(folder, name, text.data(), text.size(), existing, mode);
}
} // namespace

TEST(FileSystemTest, FoldersGetTheirModesUnderTheUmaskOrExactly)
{
    const UmaskScope mask(077);
    const TempDirectory temp;
    const std::string keys = temp.path() + "/a/b/keys";
    // Under umask 077 the parents' 0755 becomes 0700, and the leaf's 0700 stays 0700.
    ASSERT_EQ(0, makeFolders(keys, 0755, 0700));
    EXPECT_EQ(0700u, modeOf(temp.path() + "/a")) << "parents get 0755 less the umask";
    EXPECT_EQ(0700u, modeOf(temp.path() + "/a/b"));
    EXPECT_EQ(0700u, modeOf(keys));

    const std::string shared = temp.path() + "/c/shared";
    // Exact applies only to the leaf; the parent c still gets 0755 less the umask.
    ASSERT_EQ(0, makeFolders(shared, 0755, 01777, FolderMode::Exact));
    EXPECT_EQ(0700u, modeOf(temp.path() + "/c"));
    EXPECT_EQ(01777u, modeOf(shared)) << "the folder itself has its mode whatever the umask";

    // Folders that exist are left as they are, and count as made.
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0750));
    // makeFolders counts an existing folder as made and returns 0, while makeFolder reports it as
    // EEXIST; neither touches its mode.
    EXPECT_EQ(0, makeFolders(shared, 0755, 01777, FolderMode::Exact));
    EXPECT_EQ(0750u, modeOf(shared));
    EXPECT_EQ(EEXIST, makeFolder(shared, 01777, FolderMode::Exact));
    EXPECT_EQ(0750u, modeOf(shared));
}

TEST(FileSystemTest, AFolderThatCannotBeMadeIsNamed)
{
    const TempDirectory temp;
    putFile(temp.path() + "/file", "x");
    std::string failed;
    EXPECT_EQ(ENOTDIR,
              makeFolders(temp.path() + "/file/sub/keys", 0755, 0700, FolderMode::UnderUmask, &failed));
    EXPECT_EQ(temp.path() + "/file/sub", failed);
}

TEST(FileSystemTest, AWrittenFileHasItsModeAndContent)
{
    const UmaskScope mask(077);
    const TempDirectory temp;
    // With no mode given and the umask at 077, the new file ends at 0600.
    ASSERT_EQ(0, write(temp.path(), "private", "secret", Existing::Keep));
    EXPECT_EQ("secret", contentOf(temp.path() + "/private"));
    EXPECT_EQ(0600u, modeOf(temp.path() + "/private"));

    ASSERT_EQ(0, write(temp.path(), "public", "value", Existing::Replace, 0644));
    EXPECT_EQ("value", contentOf(temp.path() + "/public"));
    EXPECT_EQ(0644u, modeOf(temp.path() + "/public")) << "a named mode holds whatever the umask";
    // Only the two targets are there, so no temporary file was left.
    EXPECT_EQ((std::vector<std::string>{"private", "public"}), namesIn(temp.path()));
}

TEST(FileSystemTest, ALinkInPlaceIsNeitherFollowedNorKeptOver)
{
    const TempDirectory temp;
    const std::string outside = temp.path() + "/outside";
    putFile(outside, "elsewhere");
    const std::string link = temp.path() + "/value";
    ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));

    // Keep: the link counts as a file there, even a dangling one.
    EXPECT_EQ(EEXIST, write(temp.path(), "value", "new", Existing::Keep));
    // The file the link points to is untouched.
    EXPECT_EQ("elsewhere", contentOf(outside));
    const std::string dangling = temp.path() + "/dangling";
    ASSERT_EQ(0, ::symlink((temp.path() + "/nothing").c_str(), dangling.c_str()));
    // A dangling link still occupies the name, and nothing is created where it points.
    EXPECT_EQ(EEXIST, write(temp.path(), "dangling", "new", Existing::Keep));
    EXPECT_NE(0, ::access((temp.path() + "/nothing").c_str(), F_OK)) << "nothing is written through the link";

    // Replace: the link itself is replaced, what it pointed to is not written.
    EXPECT_EQ(0, write(temp.path(), "value", "new", Existing::Replace));
    struct stat info
    {
    };
    ASSERT_EQ(0, ::lstat(link.c_str(), &info));
    // lstat sees a regular file where the link was, so the link itself was replaced.
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ("new", contentOf(link));
    EXPECT_EQ("elsewhere", contentOf(outside));

    // A link to a folder where a folder is to be made is left as it is.
    const std::string folderLink = temp.path() + "/folder";
    ASSERT_EQ(0, ::symlink(temp.path().c_str(), folderLink.c_str()));
    // The link counts as an existing entry, so makeFolder reports EEXIST and neither follows nor
    // removes it.
    EXPECT_EQ(EEXIST, makeFolder(folderLink, 0700));
    ASSERT_EQ(0, ::lstat(folderLink.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(FileSystemTest, AWriteThatFailsLeavesTheOldContentAndNoTemporaryFile)
{
    const TempDirectory temp;
    const std::string target = temp.path() + "/value";
    putFile(target, "old");

    // A write cut short: the file-size limit of the process (root passes every
    // permission check, so a limit is what makes a write fail here).
    std::signal(SIGXFSZ, SIG_IGN);
    // The old limit is kept so it can be restored right after the one write, before any check can
    // end the test.
    rlimit previous{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &previous));
    rlimit small = previous;
    small.rlim_cur = 4;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // With SIGXFSZ ignored, writing 64 bytes past the 4-byte limit fails with EFBIG instead of
    // ending the process.
    const int cutShort = write(temp.path(), "value", std::string(64, 'n'), Existing::Replace);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &previous));
    EXPECT_EQ(EFBIG, cutShort);
    EXPECT_EQ("old", contentOf(target));
    // The cut-short write left neither new content nor a temporary file.
    EXPECT_EQ(std::vector<std::string>{"value"}, namesIn(temp.path()));

    // A name taken with Keep.
    EXPECT_EQ(EEXIST, write(temp.path(), "value", "new", Existing::Keep));
    EXPECT_EQ("old", contentOf(target));
    EXPECT_EQ(std::vector<std::string>{"value"}, namesIn(temp.path()));

    // A folder in the name's place.
    ASSERT_EQ(0, ::mkdir((temp.path() + "/folder").c_str(), 0755));
    putFile(temp.path() + "/folder/inside", "kept");
    // A folder in the name's place is not replaced, and its content stays.
    EXPECT_EQ(EISDIR, write(temp.path(), "folder", "new", Existing::Replace));
    EXPECT_EQ("kept", contentOf(temp.path() + "/folder/inside"));
    EXPECT_EQ((std::vector<std::string>{"folder", "value"}), namesIn(temp.path()));

    // No folder to write in.
    EXPECT_EQ(ENOENT, write(temp.path() + "/missing", "value", "new", Existing::Replace));
}

TEST(FileSystemTest, ADescriptorIsClosedOnceWhenItsGuardGoes)
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The guard owns fd and closes it in its destructor.
        const FileDescriptor guard(fd);
        EXPECT_EQ(fd, guard.get());
    }
    // fcntl on a closed descriptor returns -1.
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD)) << "closed by the guard";

    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor guard(fd);
        // release hands the descriptor back and stops owning it, so the guard's destructor leaves
        // it open.
        EXPECT_EQ(fd, guard.release());
        EXPECT_FALSE(guard.valid());
    }
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "a released descriptor stays open";
    {
        FileDescriptor guard(fd);
        EXPECT_EQ(0, guard.close());
        EXPECT_FALSE(guard.valid());
        // After the first close the guard holds nothing, so closing again returns 0 without
        // touching any descriptor.
        EXPECT_EQ(0, guard.close()) << "a second close closes nothing";
    }
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
}

namespace
{
// One readPlainFile case: what is placed at the path, the byte limit and Longer choice passed in,
// and the expected error and read value; a read value of "old" means the out string was left as it
// was.
struct OutsideFileCase
{
    const char* what;
    const char* entry; ///< "file", "link to file", "link to /dev/zero", "fifo", "folder", "none", or a path
    std::string content;
    std::size_t limit;
    Longer longer;
    int error;
    std::string read;
};

// With limit 3, "abcd" is one byte too long: Refuse fails with EFBIG and leaves read alone, while
// Cut keeps the first three bytes, "abc". A device, a FIFO and a folder are not plain files and
// are refused.
const OutsideFileCase kOutsideFiles[] = {
    {"plain file within the limit", "file", "abc", 3, Longer::Refuse, 0, "abc"},
    {"empty file", "file", "", 3, Longer::Refuse, 0, ""},
    {"longer file refused", "file", "abcd", 3, Longer::Refuse, EFBIG, "old"},
    {"longer file cut", "file", "abcd", 3, Longer::Cut, 0, "abc"},
    {"link to a plain file", "link to file", "abc", 3, Longer::Refuse, 0, "abc"},
    {"link to an endless device", "link to /dev/zero", "", 3, Longer::Cut, ENXIO, "old"},
    {"FIFO without a writer", "fifo", "", 3, Longer::Cut, ENXIO, "old"},
    {"folder", "folder", "", 3, Longer::Cut, EISDIR, "old"},
    {"nothing there", "none", "", 3, Longer::Cut, ENOENT, "old"},
    // A file whose size says 0 and that holds more: the byte past the limit shows it.
    {"longer file of size 0 refused", "/proc/self/status", "", 5, Longer::Refuse, EFBIG, "old"},
    {"longer file of size 0 cut", "/proc/self/status", "", 5, Longer::Cut, 0, "Name:"},
};
} // namespace

TEST(FileSystemTest, AnOutsideFileIsReadWhenPlainAndWithinItsLimitOnly)
{
    for (const OutsideFileCase& c : kOutsideFiles)
    {
        const TempDirectory temp;
        const std::string entry = c.entry;
        // Each case gets a fresh folder, and target always holds the case's content, so the link
        // case points at a file.
        std::string path = temp.path() + "/value";
        putFile(temp.path() + "/target", c.content);
        if (entry == "file")
            putFile(path, c.content);
        else if (entry == "link to file")
            ASSERT_EQ(0, ::symlink((temp.path() + "/target").c_str(), path.c_str()));
        else if (entry == "link to /dev/zero")
            ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str()));
        else if (entry == "fifo")
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        else if (entry == "folder")
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        else if (entry != "none")
            path = entry;
        // read starts as "old", so a failing call shows that it leaves the string unchanged.
        std::string read = "old";
        EXPECT_EQ(c.error, readPlainFile(path, c.limit, c.longer, read)) << c.what;
        EXPECT_EQ(c.read, read) << c.what;
    }
}

TEST(FileSystemTest, AnOutsideFileOpenedWithoutLinksRefusesALink)
{
    const TempDirectory temp;
    putFile(temp.path() + "/target", "abc");
    const std::string link = temp.path() + "/link";
    ASSERT_EQ(0, ::symlink((temp.path() + "/target").c_str(), link.c_str()));
    FileDescriptor fd;
    struct stat info
    {
    };
    // With Links::Refuse the link is not followed; the call gives ELOOP and leaves fd invalid.
    EXPECT_EQ(ELOOP, openPlainFile(link, Links::Refuse, fd, info));
    EXPECT_FALSE(fd.valid());
    ASSERT_EQ(0, openPlainFile(temp.path() + "/target", Links::Refuse, fd, info));
    // openPlainFile also fills info for the opened file.
    EXPECT_EQ(3, info.st_size);
    char text[8] = {};
    std::size_t got = 0;
    // readUpTo asks for up to 8 bytes and reports in got the 3 the file holds.
    EXPECT_EQ(0, readUpTo(fd.get(), text, sizeof text, got));
    EXPECT_EQ("abc", std::string(text, got));
}
