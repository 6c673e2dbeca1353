// The check byte and the masking of key material that the token layers share.
#include "wq/WQTokenProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trevalk::Smartcard::Vantix;

namespace
{
using Bytes = std::vector<std::uint8_t>;

/// A secure-session frame with a 4-byte digest item and a 2-byte name item,
/// built by hand: 65 0A 00 | 05 00 D0 D1 D2 D3 | 03 02 48 31 | check.
Bytes secureSessionFrame()
{
    Bytes frame = {0x65, 0x0A, 0x00, 0x05, 0x00, 0xD0, 0xD1, 0xD2, 0xD3, 0x03, 0x02, 0x48, 0x31};
    frame.push_back(crc8(frame.data(), frame.size()));
    return frame;
}
} // namespace

TEST(Crc8Test, PublishedCheckValueAndEmptyInput)
{
    const std::string check = "123456789";
    EXPECT_EQ(0xA1, crc8(reinterpret_cast<const std::uint8_t*>(check.data()), 9));
    EXPECT_EQ(0x00, crc8(nullptr, 0));
}

TEST(Crc8Test, EveryByteAgreesWithTheBitwiseDefinition)
{
    // Reflected polynomial 0x8C, one bit at a time.
    auto bitwise = [](const Bytes& bytes)
    {
        std::uint8_t crc = 0;
        for (std::uint8_t b : bytes)
        {
            crc ^= b;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                                : static_cast<std::uint8_t>(crc >> 1);
        }
        return crc;
    };
    for (int first = 0; first < 256; ++first)
    {
        const Bytes single = {static_cast<std::uint8_t>(first)};
        ASSERT_EQ(bitwise(single), crc8(single.data(), 1)) << first;
    }
    // Worked out with an independent bitwise implementation: 00..FF gives 0x18.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(0x18, crc8(all.data(), all.size()));
    // Every length from 0 to 40 (whole blocks of eight bytes and the rest)
    // and every start byte before a block.
    for (std::size_t length = 0; length <= 40; ++length)
    {
        const Bytes part(all.begin() + 7, all.begin() + 7 + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(bitwise(part), crc8(part.data(), part.size())) << length;
    }
    for (int first = 0; first < 256; ++first)
    {
        Bytes block(all.begin() + 1, all.begin() + 9);
        block[0] = static_cast<std::uint8_t>(first);
        ASSERT_EQ(bitwise(block), crc8(block.data(), block.size())) << first;
    }
}

TEST(Crc8Test, CountsBeyondSixteenBitsAreNotWrapped)
{
    // 65538 bytes: 15 FF FF and 65535 times 01; worked out independently.
    Bytes frame = {0x15, 0xFF, 0xFF};
    frame.resize(65538, 0x01);
    EXPECT_EQ(0xA3, crc8(frame.data(), frame.size()));
    EXPECT_NE(crc8(frame.data(), 2), crc8(frame.data(), frame.size()));
}

TEST(MaskKeyMaterialTest, MasksOnlyTheDigestOfAValidSecureSessionFrame)
{
    const Bytes frame = secureSessionFrame();
    Bytes expected = frame;
    std::fill(expected.begin() + 5, expected.begin() + 9, '*');
    EXPECT_EQ(expected, maskKeyMaterial(frame));

    Bytes brokenCheck = frame;
    brokenCheck.back() ^= 0x01;
    EXPECT_EQ(brokenCheck, maskKeyMaterial(brokenCheck)) << "not a frame: left alone";
    Bytes otherCommand = frame;
    otherCommand[0] = 0x15;
    otherCommand.back() = crc8(otherCommand.data(), otherCommand.size() - 1);
    EXPECT_EQ(otherCommand, maskKeyMaterial(otherCommand));
    const Bytes truncated(frame.begin(), frame.end() - 1);
    EXPECT_EQ(truncated, maskKeyMaterial(truncated));
}

TEST(MaskKeyMaterialTest, AnItemRunningPastThePayloadIsMaskedUpToItsEnd)
{
    // 65 04 00 | 09 00 D0 D1 (the item claims 9 bytes) | check.
    Bytes frame = {0x65, 0x04, 0x00, 0x09, 0x00, 0xD0, 0xD1};
    frame.push_back(crc8(frame.data(), frame.size()));
    Bytes expected = frame;
    expected[5] = expected[6] = '*';
    EXPECT_EQ(expected, maskKeyMaterial(frame));
}
