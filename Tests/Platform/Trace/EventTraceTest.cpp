/*
 * Checks the event-trace calls of the Windows layer. RegisterTraceGuidsA hands out a handle that
 * UnregisterTraceGuids accepts exactly once. Registration fails when the callback, control GUID or
 * handle pointer is null. No session ever enables the provider, so the logger handle, level and
 * flag queries report nothing. A final test checks that DisableThreadLibraryCalls accepts any
 * non-null module.
 */
#include "evntrace.h"
#include "windows.h"

#include <gtest/gtest.h>

namespace
{
// The callback only has to be non-null to register, and it reports success for any request.
ULONG WINAPI controlCallback(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID)
{
    return ERROR_SUCCESS;
}

const GUID kControlGuid = {0xBBEB8E23, 0xE2C5, 0x4ED7, {0xA8, 0xDA, 0x30, 0xD9, 0x57, 0x27, 0xFD, 0x39}};
} // namespace

TEST(EventTraceTest, RegistrationGivesAHandleThatUnregistersOnce)
{
    // There is a single registration block for the control GUID, and registration fills in its
    // RegHandle.
    TRACE_GUID_REGISTRATION block = {&kControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(static_cast<ULONG>(ERROR_SUCCESS), RegisterTraceGuidsA(controlCallback, nullptr, &kControlGuid,
                                                                     1, &block, nullptr, nullptr, &handle));
    EXPECT_NE(0u, handle);
    EXPECT_NE(nullptr, block.RegHandle);
    EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), UnregisterTraceGuids(handle));
    // After the first unregister the handle is gone, so a second one is refused.
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), UnregisterTraceGuids(handle));
}

TEST(EventTraceTest, RegistrationWithoutCallbackOrGuidIsRefused)
{
    TRACEHANDLE handle = 0;
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
              RegisterTraceGuidsA(nullptr, nullptr, &kControlGuid, 0, nullptr, nullptr, nullptr, &handle));
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
              RegisterTraceGuidsA(controlCallback, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &handle));
    EXPECT_EQ(
        static_cast<ULONG>(ERROR_INVALID_PARAMETER),
        RegisterTraceGuidsA(controlCallback, nullptr, &kControlGuid, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST(EventTraceTest, NoSessionEverEnablesTheProvider)
{
    int buffer = 0;
    // With no session the logger handle is INVALID_HANDLE_VALUE and the last error is
    // ERROR_INVALID_HANDLE. Level and flags are 0 for any handle, here 1.
    EXPECT_EQ(static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE)),
              GetTraceLoggerHandle(&buffer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0, GetTraceEnableLevel(1));
    EXPECT_EQ(0u, GetTraceEnableFlags(1));
}

TEST(LibraryLoaderTest, DisableThreadLibraryCallsNeedsAModule)
{
    int module = 0;
    // The module pointer is not examined beyond being non-null. A null module fails and sets
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(TRUE, DisableThreadLibraryCalls(&module));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FALSE, DisableThreadLibraryCalls(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}
