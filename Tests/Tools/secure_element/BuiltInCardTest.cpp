/*
 * Checks the simulated card's answer-to-reset, its replies to a table of commands, its random
 * challenges and what powering off and on does to it. Each table case uses a freshly powered card,
 * so a selection made in one case never carries into the next.
 */
#include "BuiltInCard.h"

#include "HexText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trevalk::Simulator;
using trevalk::test::bytesFromHex;

namespace
{
// The last two bytes of a response, its status word; the response must hold at least two bytes, or
// the iterator steps back past its start.
Bytes statusOf(const Bytes& response)
{
    return Bytes(response.end() - 2, response.end());
}
} // namespace

TEST(BuiltInCardTest, AnswerToResetHasValidCheckByte)
{
    BuiltInCard card;
    const Bytes atr = card.powerOn();
    ASSERT_EQ(BuiltInCard::kAtr, atr);
    // XOR of every byte after the first (T0 through the check byte) must come to 0, so the check
    // byte cancels all the others.
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    EXPECT_EQ(0, x) << "T0 .. TCK must xor to 0";
    // The low nibble of the fourth byte carries the protocol number, and 1 means T=1.
    EXPECT_EQ(0x01, atr[3] & 0x0F) << "TD1 indicates T=1";
}

// One table row: what names the case in the trace, before lists commands sent first that must each
// answer 90 00, and command and response are spaced hex.
struct ApduCase
{
    const char* what;
    std::vector<std::string> before;
    std::string command;
    std::string response;
};

TEST(BuiltInCardTest, AnswersCommands)
{
    const std::vector<ApduCase> cases = {
        {"select application", {}, "00 A4 04 00 08 F0 74 72 65 76 61 6C 6B", "90 00"},
        {"select unknown application", {}, "00 A4 04 00 05 A0 00 00 00 01", "6A 82"},
        {"select file by id", {}, "00 A4 02 0C 02 2F 00", "90 00"},
        {"select missing file", {}, "00 A4 00 00 02 12 34", "6A 82"},
        {"read dir file",
         {"00 A4 02 0C 02 2F 00"},
         "00 B0 00 00 00",
         "61 0C 4F 08 F0 74 72 65 76 61 6C 6B 50 00 90 00"},
        {"read with offset and Le", {"00 A4 00 00 02 01 01"}, "00 B0 01 00 04", "00 01 02 03 90 00"},
        {"read past end", {"00 A4 00 00 02 01 01"}, "00 B0 01 2A 04", "2A 2B 62 82"},
        {"offset outside file", {"00 A4 00 00 02 01 01"}, "00 B0 01 2D 01", "6B 00"},
        {"read without selection", {}, "00 B0 00 00 04", "69 86"},
        {"challenge without Le", {}, "00 84 00 00", "67 00"},
        {"unknown instruction", {}, "00 CA 00 6E 00", "6D 00"},
        {"bad class", {}, "FF CA 00 00 00", "6E 00"},
        {"too short", {}, "00 A4", "67 00"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        BuiltInCard card;
        card.powerOn();
        // Preparatory commands, such as a file selection, must succeed or the case stops here.
        for (const auto& b : c.before)
            ASSERT_EQ(bytesFromHex("90 00"), card.transmit(bytesFromHex(b)));
        EXPECT_EQ(bytesFromHex(c.response), card.transmit(bytesFromHex(c.command)));
    }
}

// An 8-byte challenge comes back as 8 bytes plus the two status bytes, 10 in all; Le 00 asks for
// the most, 256 bytes plus status, 258.
TEST(BuiltInCardTest, ChallengeIsFreshAndSized)
{
    BuiltInCard card;
    card.powerOn();
    const Bytes a = card.transmit(bytesFromHex("00 84 00 00 08"));
    const Bytes b = card.transmit(bytesFromHex("00 84 00 00 08"));
    ASSERT_EQ(10u, a.size());
    EXPECT_EQ(bytesFromHex("90 00"), statusOf(a));
    EXPECT_NE(a, b);
    EXPECT_EQ(258u, card.transmit(bytesFromHex("00 84 00 00 00")).size());
}

// Off, the card refuses a read with 69 85; a second powerOff is accepted; once powered again the
// earlier selection is gone, so the read answers 69 86 like the unselected read in the table.
TEST(BuiltInCardTest, PowerCycleDropsSelectionAndOffCardRefuses)
{
    BuiltInCard card;
    card.powerOn();
    ASSERT_EQ(bytesFromHex("90 00"), card.transmit(bytesFromHex("00 A4 00 00 02 01 01")));
    card.powerOff();
    EXPECT_FALSE(card.isPowered());
    EXPECT_EQ(bytesFromHex("69 85"), card.transmit(bytesFromHex("00 B0 00 00 04")));
    card.powerOff();
    card.powerOn();
    EXPECT_EQ(bytesFromHex("69 86"), card.transmit(bytesFromHex("00 B0 00 00 04")));
}
