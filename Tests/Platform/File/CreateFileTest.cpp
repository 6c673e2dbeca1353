/*
 * Opened for reading and writing with OPEN_EXISTING, each of these paths fails with
 * ERROR_FILE_NOT_FOUND, even /etc/passwd, which exists, and the empty string.
 */
#include "windows.h"

#include <gtest/gtest.h>

TEST(CreateFileTest, PathsThatNameNoDeviceAreNotFound)
{
    const char* paths[] = {"/etc/passwd", "\\\\.\\pipe\\nothing", "\\\\?\\BTHLEDevice#nonsense", ""};
    for (const char* path : paths)
    {
        SCOPED_TRACE(path);
        // Clearing the error first proves that the failed call itself set it.
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}
