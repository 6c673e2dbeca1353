/*
 * Checks the Windows file calls built on POSIX. These are CreateFileA for appending and its
 * refusal of links, FIFOs, folders and other access, plus MoveFileExA, DeleteFileA, FindFirstFileA
 * and GetCurrentProcessId. openForAppend opens with FILE_APPEND_DATA and
 * FILE_FLAG_OPEN_REPARSE_POINT, the only way these tests show a file opening successfully. append
 * uses it to create or extend the files the other tests work on.
 */
#include "TempDirectory.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace
{
using trevalk::test::TempDirectory;

HANDLE openForAppend(const std::string& path, DWORD disposition)
{
    return CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void append(const std::string& path, const std::string& text)
{
    // OPEN_ALWAYS creates the file when it is missing and opens it otherwise.
    const HANDLE file = openForAppend(path, OPEN_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(text.size(), written);
    EXPECT_TRUE(CloseHandle(file));
}
} // namespace

TEST(LocalFileTest, AppendsToAFileMadeWithMode0640)
{
    TempDirectory folder;
    const std::string path = folder.path() + "/log";
    // With the umask at 0, the new file keeps exactly the mode CreateFileA asks for, which the
    // 0640 check below then shows.
    const mode_t previous = ::umask(0);
    const HANDLE made = openForAppend(path, CREATE_NEW);
    ::umask(previous);
    ASSERT_NE(INVALID_HANDLE_VALUE, made);
    CloseHandle(made);
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 07777u);

    SetLastError(0);
    // CREATE_NEW refuses a name that is already taken.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openForAppend(path, CREATE_NEW));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());

    append(path, "one\n");
    append(path, "two\n");
    EXPECT_EQ("one\ntwo\n", contentOf(path));

    const HANDLE file = openForAppend(path, OPEN_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    // The two appends of four bytes each make 8 bytes.
    EXPECT_EQ(8, size.QuadPart);
    FILETIME lastWrite;
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &lastWrite));
    // The two 32-bit halves join into one 64-bit count of 100-ns ticks.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(lastWrite.dwHighDateTime) << 32) | lastWrite.dwLowDateTime;
    // The time of the last append, which may lie in a later second than the
    // file's creation: 100-ns ticks since 1601, 11644473600 s before the Unix
    // epoch.
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    // Dividing by 10000000 drops the part under a second, so whole seconds are compared; an
    // st_mtime of 0 would have to match 11644473600.
    EXPECT_EQ(static_cast<unsigned long long>(status.st_mtime) + 11644473600ULL, ticks / 10000000ULL);
    CloseHandle(file);
}

TEST(LocalFileTest, NeitherALinkNorAFifoNorOtherAccessIsOpened)
{
    TempDirectory folder;
    const std::string target = folder.path() + "/target";
    const std::string link = folder.path() + "/link";
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // link points at a target that does not exist. The link, the FIFO and the folder are each
    // refused even for appending, with their own errors. GENERIC_WRITE on the missing target fails
    // with ERROR_FILE_NOT_FOUND although OPEN_ALWAYS is given.
    const struct
    {
        std::string path;
        DWORD access;
        DWORD error;
    } cases[] = {
        {link, FILE_APPEND_DATA, ERROR_CANT_RESOLVE_FILENAME},
        {fifo, FILE_APPEND_DATA, ERROR_ACCESS_DENIED},
        {folder.path(), FILE_APPEND_DATA, ERROR_ACCESS_DENIED},
        {target, GENERIC_WRITE, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(c.path.c_str(), c.access, 0, nullptr, OPEN_ALWAYS,
                                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
    // None of the failed calls created the target.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(target.c_str()));
    // The link is reported as a reparse point and is not followed to its missing target.
    EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT, GetFileAttributesA(link.c_str()));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(folder.path().c_str()));
}

TEST(LocalFileTest, MovesReplaceOnlyWhenAskedAndDeletesRemove)
{
    TempDirectory folder;
    const std::string a = folder.path() + "/a";
    const std::string b = folder.path() + "/b";
    append(a, "a");
    append(b, "b");
    SetLastError(0);
    // Without MOVEFILE_REPLACE_EXISTING, a taken name makes the move fail, and b keeps its
    // content.
    EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ("b", contentOf(b));
    EXPECT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ("a", contentOf(b));
    // After the move the source name is gone.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(a.c_str()));
    EXPECT_TRUE(DeleteFileA(b.c_str()));
    SetLastError(0);
    // A second delete fails because the file is already gone.
    EXPECT_FALSE(DeleteFileA(b.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(LocalFileTest, FindsTheEntriesThatMatchThePattern)
{
    TempDirectory folder;
    for (const char* name : {"log.1", "log.22", "log", "other.1", "logX1"})
        append(folder.path() + "/" + name, "x");
    // A question mark matches exactly one character, so log.? takes log.1 but not log.22. log.*
    // needs the dot, so log and logX1 stay out, and * also lists . and ..
    const struct
    {
        std::string pattern;
        std::set<std::string> names;
    } cases[] = {
        {"log.*", {"log.1", "log.22"}},
        {"log.?", {"log.1"}},
        {"*.1", {"other.1", "log.1"}},
        {"*", {".", "..", "log.1", "log.22", "log", "other.1", "logX1"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        WIN32_FIND_DATAA entry;
        const HANDLE search = FindFirstFileA((folder.path() + "/" + c.pattern).c_str(), &entry);
        ASSERT_NE(INVALID_HANDLE_VALUE, search);
        // A set is used because the search order is not fixed.
        std::set<std::string> found;
        do
            found.insert(entry.cFileName);
        while (FindNextFileA(search, &entry));
        // The search ends with ERROR_NO_MORE_FILES as its last error.
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
        EXPECT_TRUE(FindClose(search));
        EXPECT_EQ(c.names, found);
    }
    WIN32_FIND_DATAA entry;
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((folder.path() + "/none*").c_str(), &entry));
    // A pattern matching nothing in an existing folder gives ERROR_FILE_NOT_FOUND; a missing
    // folder gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((folder.path() + "/missing/*").c_str(), &entry));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST(LocalFileTest, TheProcessIdIsTheSystemOne)
{
    // The emulated id is the POSIX process id.
    EXPECT_EQ(static_cast<DWORD>(::getpid()), GetCurrentProcessId());
}
