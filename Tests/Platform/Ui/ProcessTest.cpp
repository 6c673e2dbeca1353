/*
 * Tests the process layer that provides Win32-style calls on top of POSIX. It covers thread
 * handles and exit codes, the module file name, the user name checked against getpwuid, and the
 * desktop name taken from TREVALK_DESKTOP with "Default" when unset. It also tests named mutexes
 * backed by lock files in a per-session folder under TREVALK_OBJECTS_DIR, with the session chosen
 * by TREVALK_SESSION_ID. Whether a mutex exists for another process is checked from a forked child
 * that tries to create it and reports the outcome through its exit status.
 */
#include "BleTestSupport.h"

#include "windows.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
DWORD WINAPI returnsItsParameter(LPVOID parameter)
{
    // The short sleep keeps the thread running while the caller starts waiting. The exit code is
    // the pointer-sized parameter narrowed to a DWORD.
    Sleep(20);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}
} // namespace

TEST(ProcessTest, AThreadsHandleIsSignalledWithItsExitCodeWhenItEnds)
{
    DWORD id = 0;
    HANDLE thread =
        CreateThread(nullptr, 0, returnsItsParameter, reinterpret_cast<LPVOID>(std::uintptr_t{77}), 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 10000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(77u, code);
    EXPECT_TRUE(CloseHandle(thread));
    // The layer rejects a suspended start, so CreateThread returns nullptr.
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, returnsItsParameter, nullptr, CREATE_SUSPENDED, nullptr));
}

TEST(ProcessTest, TheProgramsPathAndModule)
{
    char path[261] = {};
    // Only 260 bytes are offered, so path[260] stays zero whatever the call writes.
    const DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, 260);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::strlen(path), length);
    EXPECT_NE(nullptr, std::strstr(path, "trevalk_platform_tests"));
    char small[4];
    // With a 4-byte buffer the call returns the buffer size, sets ERROR_INSUFFICIENT_BUFFER and
    // stores three characters plus the terminator.
    EXPECT_EQ(4u, GetModuleFileNameA(nullptr, small, sizeof small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ('\0', small[3]);
    EXPECT_EQ(nullptr, GetModuleHandleA("tvPCSCKW7R.dll"));
}

TEST(ProcessTest, TheUserNameAndTheDesktopNameWithTheirTwoCallForms)
{
    const std::string user = getpwuid(geteuid())->pw_name;
    char name[257] = {};
    DWORD size = 257;
    ASSERT_TRUE(GetUserNameA(name, &size));
    EXPECT_EQ(user, name);
    // On success the size includes the terminator, so a five-letter name gives 6.
    EXPECT_EQ(user.size() + 1, size);
    DWORD tooSmall = 1;
    // A buffer that is too small makes the call fail, and the size needed is written back through
    // the same argument.
    EXPECT_FALSE(GetUserNameA(name, &tooSmall));
    EXPECT_EQ(user.size() + 1, tooSmall);

    // The first pass runs with the variable unset and expects "Default". The second pass sets it
    // and expects its value unchanged.
    for (const char* desktop : {static_cast<const char*>(nullptr), "Winsta0Other"})
    {
        desktop ? ::setenv("TREVALK_DESKTOP", desktop, 1) : ::unsetenv("TREVALK_DESKTOP");
        const std::string expected = desktop ? desktop : "Default";
        HDESK handle = GetThreadDesktop(GetCurrentThreadId());
        DWORD needed = 0;
        // Two-call form. The first call has no buffer, fails with ERROR_INSUFFICIENT_BUFFER and
        // reports the length plus terminator; the second call fills a buffer of that size.
        EXPECT_FALSE(GetUserObjectInformationA(handle, UOI_NAME, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(expected.size() + 1, needed);
        // The 'x' filling makes a missing terminator show up in the string comparison.
        std::string buffer(needed + 1, 'x');
        ASSERT_TRUE(GetUserObjectInformationA(handle, UOI_NAME, &buffer[0], needed + 1, &needed));
        EXPECT_STREQ(expected.c_str(), buffer.c_str());
    }
    ::unsetenv("TREVALK_DESKTOP");
}

namespace
{
// Whether a mutex of the name exists for another process of the session:
// a child process tries to create it and reports ERROR_ALREADY_EXISTS.
bool existsForAnotherProcess(const char* name, const char* session)
{
    // In the child, exit code 2 means creation failed, 1 means the name already existed and 0
    // means the child created it. _exit skips the handlers and destructors the child inherited
    // from the test process. The child's handle ends with it, so a mutex the child creates does
    // not outlive the check.
    const pid_t child = fork();
    if (child == 0)
    {
        if (session)
            ::setenv("TREVALK_SESSION_ID", session, 1);
        HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
        _exit(mutex == nullptr ? 2 : (GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(2, WEXITSTATUS(status));
    return WEXITSTATUS(status) == 1;
}
} // namespace

TEST(NamedMutexTest, ANamedMutexExistsAcrossProcessesOfTheSessionWhileAHandleIsOpen)
{
    BleTest::TempDirectory objects;
    ::setenv("TREVALK_OBJECTS_DIR", objects.path().c_str(), 1);
    ::setenv("TREVALK_SESSION_ID", "7", 1);
    const char* name = "TVKW7RTRAYDefaultuser/../x";
    EXPECT_FALSE(existsForAnotherProcess(name, nullptr));
    HANDLE first = CreateMutexA(nullptr, TRUE, name);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    EXPECT_TRUE(ReleaseMutex(first));
    // The mutex was created owned once, so one release succeeds and the second fails with
    // ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());

    EXPECT_TRUE(existsForAnotherProcess(name, nullptr));
    EXPECT_FALSE(existsForAnotherProcess(name, "8")) << "another session has a namespace of its own";
    EXPECT_FALSE(existsForAnotherProcess("TVKW7RTRAYOtheruser", nullptr));
    // A second create of an existing name still returns a handle, with ERROR_ALREADY_EXISTS as the
    // last error.
    HANDLE second = CreateMutexA(nullptr, FALSE, name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    CloseHandle(second);

    CloseHandle(first);
    EXPECT_FALSE(existsForAnotherProcess(name, nullptr)) << "the last handle closed removes the mutex";
    // Names never leave the session folder.
    for (const auto& entry : {std::string("/session-7")})
        EXPECT_EQ(0, ::access((objects.path() + entry).c_str(), F_OK));
    EXPECT_NE(0, ::access((objects.path() + "/x.lock").c_str(), F_OK));
    ::unsetenv("TREVALK_OBJECTS_DIR");
    ::unsetenv("TREVALK_SESSION_ID");
}

TEST(NamedMutexTest, OwnershipIsRecursivePerThreadAndWaitsForTheOwner)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(mutex, 0));
    DWORD other = 0;
    // The other thread returns the result of its zero-timeout wait as its exit code, and that
    // result is WAIT_TIMEOUT while this thread owns the mutex.
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); }, mutex,
        0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &other);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other);
    // Two ownerships give two successful releases. The third release has no ownership left and
    // fails.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    CloseHandle(thread);
    CloseHandle(mutex);
}

// The lock file of a named mutex, which every process of the session finds by
// the name: letters, digits, '-', '_' and '.' (not first) stand for
// themselves, every other byte is '%' and two upper-case hex digits.
TEST(NamedMutexTest, ANameBecomesOneFileNameInTheSessionFolder)
{
    // Examples of the name encoding: '/' becomes %2F, a leading '.' becomes %2E, a tab becomes
    // %09, a space %20 and '~' %7E. Each byte outside the ASCII range is encoded separately.
    BleTest::TempDirectory objects;
    ::setenv("TREVALK_OBJECTS_DIR", objects.path().c_str(), 1);
    ::setenv("TREVALK_SESSION_ID", "7", 1);
    const struct
    {
        const char* name;
        const char* file;
    } cases[] = {
        {"TVKW7RTRAYDefaultuser", "mutex-TVKW7RTRAYDefaultuser.lock"},
        {"a/../x", "mutex-a%2F..%2Fx.lock"},
        {".hidden", "mutex-%2Ehidden.lock"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e 1",
         "mutex-Gr%C3%BC%C3%9Fe%201.lock"},
        {"tab\there~", "mutex-tab%09here%7E.lock"},
    };
    for (const auto& c : cases)
    {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, c.name);
        ASSERT_NE(nullptr, mutex) << c.name;
        // Existence is checked while the handle is open, under "session-7" and with the "mutex-"
        // prefix and ".lock" suffix.
        EXPECT_EQ(0, ::access((objects.path() + "/session-7/" + c.file).c_str(), F_OK)) << c.file;
        CloseHandle(mutex);
    }
    ::unsetenv("TREVALK_OBJECTS_DIR");
    ::unsetenv("TREVALK_SESSION_ID");
}
