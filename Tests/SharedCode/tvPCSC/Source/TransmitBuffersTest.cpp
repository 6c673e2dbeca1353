/*
 * Tests TransmitBuffers, a pair of zero-filled command and response buffers that start at 65544
 * bytes and grow together through reserve. reserve reports Enough, TooLarge, CommandFailed or
 * ResponseFailed, and an injected allocator lets tests count or fail the allocations. The tests
 * check that a refused or failed growth leaves the old buffers in use. clear, clearCommand and
 * clearResponse must zero each buffer over its whole capacity and reset the lengths, whatever
 * lengths were set before.
 */
#include "TransmitBuffers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using trevalk::windows::pcsc::TransmitBuffers;
using Growth = TransmitBuffers::Growth;

namespace
{
// True only when each of the first size bytes is zero; a size of 0 gives true.
bool allZero(const BYTE* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}
} // namespace

TEST(TransmitBuffersTest, BothStartWith64KiBAndTheHeader)
{
    TransmitBuffers buffers;
    // 65544 is 65536 plus the 8-byte header that capacityFor adds.
    EXPECT_EQ(65544u, buffers.commandCapacity());
    EXPECT_EQ(65544u, buffers.responseCapacity());
    EXPECT_EQ(0u, buffers.commandLength());
    EXPECT_TRUE(allZero(buffers.command(), 65544));
}

TEST(TransmitBuffersTest, CapacityIsTheInputRoundedTo128PlusTheHeader)
{
    // Worked by hand: 65545 -> 65664 + 8; 65553 (the longest input) -> 65664 + 8; 129 -> 256 + 8.
    EXPECT_EQ(65672u, TransmitBuffers::capacityFor(65545));
    // 65553 needs the same 65672 bytes as 65545, because both round up to 65664.
    EXPECT_EQ(65672u, TransmitBuffers::capacityFor(65553));
    EXPECT_EQ(264u, TransmitBuffers::capacityFor(129));
    // An exact multiple of 128 is not rounded further: 128 plus 8 gives 136.
    EXPECT_EQ(136u, TransmitBuffers::capacityFor(128));
}

TEST(TransmitBuffersTest, InputsUpToTheCapacityNeedNoGrowth)
{
    TransmitBuffers buffers;
    BYTE* command = buffers.command();
    // An input equal to the current capacity leaves the command pointer unchanged, which shows
    // that no reallocation took place.
    EXPECT_EQ(Growth::Enough, buffers.reserve(65544));
    EXPECT_EQ(command, buffers.command());
}

TEST(TransmitBuffersTest, ALargerInputGrowsBothBuffersZeroFilled)
{
    TransmitBuffers buffers;
    buffers.command()[0] = 0xAA;
    buffers.setCommandLength(1);
    // Growing sets the command length back to 0, and the earlier 0xAA byte appears nowhere in the
    // new buffer.
    ASSERT_EQ(Growth::Enough, buffers.reserve(TransmitBuffers::LONGEST_INPUT));
    EXPECT_EQ(65672u, buffers.commandCapacity());
    EXPECT_EQ(65672u, buffers.responseCapacity());
    EXPECT_EQ(0u, buffers.commandLength());
    EXPECT_TRUE(allZero(buffers.command(), 65672));
    EXPECT_TRUE(allZero(buffers.response(), 65672));
}

TEST(TransmitBuffersTest, AnInputBeyondTheLongestApduIsRefusedWithoutAllocating)
{
    int allocations = 0;
    TransmitBuffers buffers(
        [&allocations](size_t size)
        {
            ++allocations;
            return static_cast<BYTE*>(std::calloc(size, 1));
        });
    // Resets the count after construction so that only allocations made by reserve are counted.
    allocations = 0;
    // Sizes one over the limit, around the 32-bit boundary and up to the largest size_t must each
    // be refused without allocating.
    for (size_t size :
         {TransmitBuffers::LONGEST_INPUT + 1, size_t(0xFFFFFFFFu), size_t(0x100000000ull), ~size_t(0)})
        EXPECT_EQ(Growth::TooLarge, buffers.reserve(size)) << size;
    EXPECT_EQ(0, allocations);
    EXPECT_EQ(65544u, buffers.commandCapacity());
}

TEST(TransmitBuffersTest, AFailedGrowthKeepsBothOldBuffersUsable)
{
    // Table: which allocation of the growth fails, and the result.
    const struct
    {
        int failingCall;
        Growth expected;
    } cases[] = {{1, Growth::CommandFailed}, {2, Growth::ResponseFailed}};
    for (const auto& entry : cases)
    {
        int calls = 0;
        // failing stays false during construction so the first buffers allocate normally. After
        // that, calls counts only the growth's allocations: the first is for the command buffer
        // and the second for the response.
        bool failing = false;
        TransmitBuffers buffers(
            [&](size_t size) -> BYTE*
            {
                if (failing && ++calls == entry.failingCall)
                    return nullptr;
                return static_cast<BYTE*>(std::calloc(size, 1));
            });
        failing = true;
        EXPECT_EQ(entry.expected, buffers.reserve(TransmitBuffers::LONGEST_INPUT));
        EXPECT_EQ(65544u, buffers.commandCapacity());
        EXPECT_EQ(65544u, buffers.responseCapacity());
        // The next transmit of the largest input that fits works on the old buffers.
        ASSERT_EQ(Growth::Enough, buffers.reserve(65544));
        // Fills the whole old capacity and sets the response length to the 65536 bytes behind the
        // header, so clear must wipe everything written.
        std::memset(buffers.command(), 0x11, 65544);
        buffers.setCommandLength(65544);
        std::memset(buffers.response(), 0x22, 65544);
        buffers.setResponseLength(65544 - TransmitBuffers::HEADER_LENGTH);
        buffers.clear();
        EXPECT_TRUE(allZero(buffers.command(), 65544));
        EXPECT_TRUE(allZero(buffers.response(), 65544));
    }
}

TEST(TransmitBuffersTest, ClearLeavesNoDataInEitherBuffer)
{
    // Table: the lengths a transmit set, in order, and the bytes it wrote.
    // The response's data is the header and the response APDU behind it; a
    // length set back (a new transmit starts at 0) still wipes what the longer
    // one held.
    const struct
    {
        std::vector<DWORD> commandLengths;
        size_t commandWritten;
        std::vector<DWORD> responseLengths;
        size_t responseWritten;
    } cases[] = {
        {{13}, 13, {2}, 10},
        {{0, 100}, 100, {50}, 58},
        {{100, 0}, 100, {50, 0}, 58},
        {{65544}, 65544, {65536}, 65544},
        {{0}, 0, {}, 0},
    };
    // The last case clears when nothing was written and no response length was ever set.
    for (const auto& entry : cases)
    {
        TransmitBuffers buffers;
        std::memset(buffers.command(), 0x5A, entry.commandWritten);
        for (DWORD length : entry.commandLengths)
            buffers.setCommandLength(length);
        std::memset(buffers.response(), 0xA5, entry.responseWritten);
        for (DWORD length : entry.responseLengths)
            buffers.setResponseLength(length);
        buffers.clear();
        EXPECT_EQ(0u, buffers.commandLength());
        EXPECT_EQ(0u, buffers.responseLength());
        EXPECT_TRUE(allZero(buffers.command(), buffers.commandCapacity())) << entry.commandWritten;
        EXPECT_TRUE(allZero(buffers.response(), buffers.responseCapacity())) << entry.responseWritten;
    }
}

TEST(TransmitBuffersTest, EachBufferIsClearedOnItsOwn)
{
    TransmitBuffers buffers;
    std::memset(buffers.command(), 0x5A, 20);
    buffers.setCommandLength(20);
    std::memset(buffers.response(), 0xA5, 30);
    buffers.setResponseLength(22);
    // clearCommand must leave the response bytes and its length of 22 untouched.
    buffers.clearCommand();
    EXPECT_TRUE(allZero(buffers.command(), buffers.commandCapacity()));
    EXPECT_EQ(0xA5, buffers.response()[29]);
    EXPECT_EQ(22u, buffers.responseLength());
    buffers.clearResponse();
    EXPECT_TRUE(allZero(buffers.response(), buffers.responseCapacity()));
    // Growth after a transmit starts from zeroed buffers too.
    buffers.setCommandLength(0);
    ASSERT_EQ(Growth::Enough, buffers.reserve(TransmitBuffers::LONGEST_INPUT));
    EXPECT_TRUE(allZero(buffers.command(), buffers.commandCapacity()));
}
