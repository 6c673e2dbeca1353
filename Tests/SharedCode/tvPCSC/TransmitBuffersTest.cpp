/*
 * Tests TransmitBuffers, paired zero-filled command and response buffers that begin at 65544 bytes
 * and grow together through reserve, with an allocator that tests can inject. Growth past
 * LONGEST_INPUT must report TooLarge without allocating. A failed allocation must report
 * CommandFailed or ResponseFailed while both old buffers stay in use. clear must zero the whole
 * capacity of both buffers and both lengths.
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
// True when each of the first size bytes is zero.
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
    EXPECT_EQ(65544u, buffers.commandCapacity());
    EXPECT_EQ(65544u, buffers.responseCapacity());
    EXPECT_EQ(0u, buffers.commandLength());
    EXPECT_TRUE(allZero(buffers.command(), 65544));
}

TEST(TransmitBuffersTest, CapacityIsTheInputRoundedTo128PlusTheHeader)
{
    // Worked by hand: 65545 -> 65664 + 8; 65553 (the longest input) -> 65664 + 8; 129 -> 256 + 8.
    EXPECT_EQ(65672u, TransmitBuffers::capacityFor(65545));
    EXPECT_EQ(65672u, TransmitBuffers::capacityFor(65553));
    EXPECT_EQ(264u, TransmitBuffers::capacityFor(129));
    // 128 is already a multiple of 128, so only the 8-byte header is added, giving 136.
    EXPECT_EQ(136u, TransmitBuffers::capacityFor(128));
}

TEST(TransmitBuffersTest, InputsUpToTheCapacityNeedNoGrowth)
{
    TransmitBuffers buffers;
    BYTE* command = buffers.command();
    // The same command pointer afterwards shows that an input equal to the capacity causes no
    // reallocation.
    EXPECT_EQ(Growth::Enough, buffers.reserve(65544));
    EXPECT_EQ(command, buffers.command());
}

TEST(TransmitBuffersTest, ALargerInputGrowsBothBuffersZeroFilled)
{
    TransmitBuffers buffers;
    buffers.command()[0] = 0xAA;
    buffers.setCommandLength(1);
    // Growing to 65553 gives 65664 plus 8, and it zeroes both the length and the earlier 0xAA
    // byte.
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
    // Excludes the constructor's allocations, so the zero checked below counts only reserve.
    allocations = 0;
    // The refused sizes run from one over the limit up to the largest size_t.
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
        // Failures are switched on only after construction, so call 1 is the growth's command
        // allocation and call 2 is its response allocation.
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
        // Old buffers filled to their whole capacity must still be wiped completely by clear.
        std::memset(buffers.command(), 0x11, 65544);
        std::memset(buffers.response(), 0x22, 65544);
        buffers.clear();
        EXPECT_TRUE(allZero(buffers.command(), 65544));
        EXPECT_TRUE(allZero(buffers.response(), 65544));
    }
}

TEST(TransmitBuffersTest, ClearZeroesTheWholeCapacityAndTheLengths)
{
    TransmitBuffers buffers;
    // Fills every byte of both capacities, well past the lengths set afterwards, so clear must
    // wipe beyond the lengths.
    std::memset(buffers.command(), 0x5A, buffers.commandCapacity());
    std::memset(buffers.response(), 0xA5, buffers.responseCapacity());
    buffers.setCommandLength(100);
    buffers.setResponseLength(50);
    buffers.clear();
    EXPECT_EQ(0u, buffers.commandLength());
    EXPECT_EQ(0u, buffers.responseLength());
    EXPECT_TRUE(allZero(buffers.command(), buffers.commandCapacity()));
    EXPECT_TRUE(allZero(buffers.response(), buffers.responseCapacity()));
}
