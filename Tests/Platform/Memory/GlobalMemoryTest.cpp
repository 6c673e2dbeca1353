/*
 * Checks that GPTR blocks come zeroed and that GlobalFree returns null, for a block and for null
 * alike.
 */
#include "winbase_mem.h"
#include "windows.h"

#include <gtest/gtest.h>

TEST(GlobalMemoryTest, ZeroInitFillsWithZerosAndFreeGivesNull)
{
    unsigned char* block = static_cast<unsigned char*>(GlobalAlloc(GPTR, 64));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(0, block[i]);
    EXPECT_EQ(nullptr, GlobalFree(block));
    EXPECT_EQ(nullptr, GlobalFree(nullptr));
    // A zero-byte fixed request must still yield a non-null pointer.
    void* empty = GlobalAlloc(GMEM_FIXED, 0);
    EXPECT_NE(nullptr, empty);
    GlobalFree(empty);
}
