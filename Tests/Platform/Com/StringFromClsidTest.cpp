/*
 * Checks that StringFromCLSID gives braced uppercase text that keeps leading zeros in every group,
 * that the string is freed with CoTaskMemFree, and that a null out pointer is refused.
 */
#include "objbase.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringFromClsidTest, BracedUpperCaseText)
{
    const GUID service = {0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
    // Small fields show the zero padding: Data1 0xa prints as 0000000A, and the first two Data4
    // bytes 0 and 1 print as 0001.
    const GUID low = {0x0000000a, 0x0001, 0x00ff, {0, 1, 2, 3, 4, 5, 0xab, 0xcd}};
    const struct
    {
        GUID guid;
        const char* text;
    } cases[] = {
        {service, "{A63928C5-F337-4181-9412-09B8A6D8826F}"},
        {low, "{0000000A-0001-00FF-0001-02030405ABCD}"},
    };
    for (const auto& c : cases)
    {
        LPOLESTR wide = nullptr;
        ASSERT_EQ(S_OK, StringFromCLSID(c.guid, &wide));
        ASSERT_NE(nullptr, wide);
        std::string narrow;
        // The text holds only ASCII, so each wide character narrows to one char unchanged.
        for (LPOLESTR p = wide; *p != 0; ++p)
            narrow.push_back(static_cast<char>(*p));
        EXPECT_EQ(c.text, narrow);
        CoTaskMemFree(wide);
    }
}

TEST(StringFromClsidTest, NoOutPointer)
{
    const GUID g{};
    EXPECT_EQ(E_INVALIDARG, StringFromCLSID(g, nullptr));
    // Freeing null must do nothing.
    CoTaskMemFree(nullptr);
}
