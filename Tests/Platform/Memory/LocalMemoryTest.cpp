/*
 * Checks that LPTR blocks come zeroed and that LocalFree returns null, for a block and for null
 * alike.
 */
#include "windows.h"

#include <gtest/gtest.h>

TEST(LocalMemoryTest, ZeroInitFillsWithZerosAndFreeGivesNull)
{
    unsigned char* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(0, block[i]);
    EXPECT_EQ(nullptr, LocalFree(block));
    EXPECT_EQ(nullptr, LocalFree(nullptr));
    // Zero bytes must still give a non-null pointer.
    void* empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(nullptr, empty);
    LocalFree(empty);
}
