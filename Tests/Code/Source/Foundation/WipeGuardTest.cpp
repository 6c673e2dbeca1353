/*
 * Checks WipeGuard and SecureZeroMemory. A guard zeroes a string, a byte vector or a raw range
 * when its scope ends, whether normally or by an exception. It leaves sizes unchanged and leaves
 * empty containers alone.
 */
#include <trevalk/WipeGuard.h>

#include "winbase_mem.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
bool allZero(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}
} // namespace

TEST(WipeGuardTest, SecureZeroMemoryZeroesExactlyTheRange)
{
    unsigned char bytes[16];
    for (unsigned char& b : bytes)
        b = 0xA5;
    // Returns the pointer it was given. Bytes 4 to 11 become zero, and the A5 pattern around them
    // shows that nothing outside the range was touched.
    EXPECT_EQ(bytes + 4, SecureZeroMemory(bytes + 4, 8));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(i >= 4 && i < 12 ? 0x00 : 0xA5, bytes[i]) << "byte " << i;
    // Nothing to wipe: an empty container's null data pointer is accepted.
    EXPECT_EQ(nullptr, SecureZeroMemory(nullptr, 0));
}

TEST(WipeGuardTest, EachKindIsZeroAfterTheScopeAndKeepsItsSize)
{
    // The guard is made before the text and vector are filled: it wipes them
    // as long as they are when it ends, not when it began.
    std::string text;
    std::vector<unsigned char> bytes;
    unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        const trevalk::WipeGuard wipeText(text);
        const trevalk::WipeGuard wipeBytes(bytes);
        // Covers only the first six of the eight bytes, so raw[6] and raw[7] keep 7 and 8.
        const trevalk::WipeGuard wipeRaw(raw, 6);
        text = "0123456789ABCDEF0123456789ABCDEF";
        bytes.assign(text.begin(), text.end());
    }
    ASSERT_EQ(32u, text.size());
    EXPECT_TRUE(allZero(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    ASSERT_EQ(32u, bytes.size());
    EXPECT_TRUE(allZero(bytes.data(), bytes.size()));
    EXPECT_TRUE(allZero(raw, 6));
    EXPECT_EQ(7, raw[6]);
    EXPECT_EQ(8, raw[7]);
}

TEST(WipeGuardTest, WipesWhenTheScopeEndsByAnException)
{
    std::string key = "123456";
    try
    {
        const trevalk::WipeGuard wipeKey(key);
        throw std::runtime_error("handshake failed");
    }
    catch (const std::runtime_error&)
    {
    }
    // Six zero characters: the guard ran during unwinding and kept the string's length.
    EXPECT_EQ(std::string(6, '\0'), key);
}

TEST(WipeGuardTest, EmptyContainersAreLeftAlone)
{
    std::string text;
    std::vector<unsigned char> bytes;
    {
        const trevalk::WipeGuard wipeText(text);
        const trevalk::WipeGuard wipeBytes(bytes);
    }
    // Still empty afterwards: the guard added no characters or elements.
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(bytes.empty());
}
