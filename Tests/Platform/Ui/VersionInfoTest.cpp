/*
 * Embeds a version resource in the test binary and reads it back from the file on disk through
 * GetFileVersionInfoSizeA, GetFileVersionInfoA and VerQueryValueA. The tests cover
 * case-insensitive query paths, an unknown code page and a buffer that is one byte short. They
 * also cover a bare ".dll" name found as "lib<name>.so" through the colon-separated
 * TREVALK_MODULE_PATH, and the error codes for files that have no resource.
 */
#include "BleTestSupport.h"

#include "uiresource.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// Both strings sit under block 040904b0 and differ in their last part, so a lookup that returned
// the wrong key would fail the test.
TREVALK_VERSION_RESOURCE(TREVALK_VERSION_STRING("040904b0", "ProductVersion", "9.8.7.6")
                             TREVALK_VERSION_STRING("040904b0", "FileVersion", "9.8.7.60"))

namespace
{
// The product version as a program reads it for its Info dialog; "" when
// there is none.
std::string productVersion(const char* file)
{
    // Starting at 1 shows that the size call writes 0 back into the handle.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(file, &handle);
    EXPECT_EQ(0u, handle);
    if (size == 0)
        return "";
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(file, 0, size, block.data()))
        return "";
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value, &length))
        return "";
    EXPECT_EQ(std::strlen(static_cast<const char*>(value)) + 1, length);
    return static_cast<const char*>(value);
}
} // namespace

TEST(VersionInfoTest, TheVersionResourceOfAFileIsReadFromTheFile)
{
    char path[4096] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_EQ("9.8.7.6", productVersion(path));

    // The handle argument may be null.
    std::vector<char> block(GetFileVersionInfoSizeA(path, nullptr));
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(block.size()), block.data()));
    LPVOID value = nullptr;
    UINT length = 7;
    // Lower-case key names and an upper-case code page still find the value, so lookup ignores
    // case. The length set before the call is overwritten.
    EXPECT_TRUE(VerQueryValueA(block.data(), "\\stringfileinfo\\040904B0\\FileVersion", &value, &length));
    EXPECT_STREQ("9.8.7.60", static_cast<const char*>(value));
    // The code page 040704b0 is not in the resource, so the query fails and sets the length to 0.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040704b0\\ProductVersion", &value, &length));
    EXPECT_EQ(0u, length);
    // A buffer one byte smaller than the reported size is refused.
    EXPECT_FALSE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(block.size() - 1), block.data()));
}

TEST(VersionInfoTest, ABareDllNameIsSearchedAsAModuleAndMissingVersionsAreReported)
{
    char path[4096] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    BleTest::TempDirectory modules;
    // The symlink gives the test binary the name that the bare name "tvFakeDriver.dll" maps to.
    ASSERT_EQ(0, ::symlink(path, (modules.path() + "/libtvFakeDriver.so").c_str()));
    // Without TREVALK_MODULE_PATH the bare name is not found, and the call reports
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ("", productVersion("tvFakeDriver.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    ::setenv("TREVALK_MODULE_PATH", ("/nonexistent:" + modules.path()).c_str(), 1);
    // The folder that does not exist is skipped, and the search finds the module in the next
    // folder of the list.
    EXPECT_EQ("9.8.7.6", productVersion("tvFakeDriver.dll"));
    ::unsetenv("TREVALK_MODULE_PATH");

    // An executable without the resource and a file that is not an executable both give size 0 and
    // ERROR_RESOURCE_TYPE_NOT_FOUND.
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("/bin/true", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("/etc/hostname", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
}
