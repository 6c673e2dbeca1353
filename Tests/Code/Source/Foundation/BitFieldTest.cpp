/*
 * Checks BitField over several unsigned value types: bits numbered from the least significant one,
 * a zero default, whole-value set and clear, a bit count taken from the type's width, the refusal
 * of bit numbers at or beyond that width with one logged debug record per throw, and a text form
 * built from bit weights.
 */
#include <trevalk/BitField.h>

#include "LogCapture.h"
#include "LogRecord.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace trevalk;

TEST(BitFieldTest, BitZeroIsTheLeastSignificant)
{
    // 0x80 sets only the top bit of a byte, so bit 7 is set and bits 0 to 6 are not.
    const BitField<unsigned char> field(0x80);
    EXPECT_TRUE(field.isSet(7));
    for (std::size_t bit = 0; bit < 7; ++bit)
        EXPECT_FALSE(field.isSet(bit)) << bit;

    const BitField<unsigned char> low(0x01);
    EXPECT_TRUE(low.isSet(0));
    EXPECT_FALSE(low.isSet(1));
}

TEST(BitFieldTest, DefaultIsZeroAndSetClearReplaceTheValue)
{
    BitField<unsigned char> field;
    EXPECT_EQ(0, field.get());
    for (std::size_t bit = 0; bit < 8; ++bit)
        EXPECT_FALSE(field.isSet(bit)) << bit;
    field.set(0x3B);
    EXPECT_EQ(0x3B, field.get());
    EXPECT_TRUE(field.isSet(5));
    field.clear();
    EXPECT_EQ(0, field.get());
}

TEST(BitFieldTest, BitCountFollowsTheValueType)
{
    EXPECT_EQ(8u, BitField<unsigned char>().bitCount());
    EXPECT_EQ(16u, BitField<std::uint16_t>().bitCount());
    const BitField<std::uint32_t> wide(0x80000000u);
    EXPECT_TRUE(wide.isSet(31));
}

TEST(BitFieldTest, BitNumberOutOfRangeIsRefusedWithItsThrowLine)
{
    trevalk::test::LogCapture capture;
    const BitField<unsigned char> field(0xFF);
    // 8 is the first number past an 8-bit value's bits; each refused query throws and logs once,
    // which gives the three records checked below.
    for (std::size_t bit : {8u, 9u, 1000u})
    {
        try
        {
            field.isSet(bit);
            FAIL() << "bit " << bit << " accepted";
        }
        catch (const InvalidParameterException& e)
        {
            EXPECT_STREQ("bit number out of range", e.what());
        }
    }
    // A refused query leaves the stored value unchanged.
    EXPECT_EQ(0xFF, field.get());
    const auto records = capture.records();
    ASSERT_EQ(3u, records.size());
    const auto line = trevalk::test::parseLogLine(records[0]);
    EXPECT_EQ("InvalidParameterException: bit number out of range", line.text);
    EXPECT_EQ("Debug      ", line.level);
    EXPECT_EQ(0u, line.name.find("trevalk.BitField "));
    EXPECT_EQ(0u, line.location.find("BitField.h("));
}

TEST(BitFieldTest, TextIsTheWeightOfEachSetBitFromBitZero)
{
    EXPECT_EQ("00000000", BitField<unsigned char>().toString());
    // The text joins, from bit 0 upward, the weight of each set bit and 0 for each clear one: 0x81
    // gives 1, then six zeros, then 128.
    EXPECT_EQ("1000000128", BitField<unsigned char>(0x81).toString());
    EXPECT_EQ("1248163264128", BitField<unsigned char>(0xFF).toString());
    // 0x3B sets bits 0, 1, 3, 4 and 5, so the parts read 1, 2, 0, 8, 16, 32, 0, 0.
    EXPECT_EQ("1208163200", BitField<unsigned char>(0x3B).toString());
}

TEST(BitFieldTest, CopiesAreIndependent)
{
    BitField<unsigned char> original(0x0F);
    BitField<unsigned char> copy(original);
    copy.set(0xF0);
    EXPECT_EQ(0x0F, original.get());
    original = copy;
    EXPECT_EQ(0xF0, original.get());
    EXPECT_TRUE(original.isSet(4));
}
