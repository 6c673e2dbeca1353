/*
 * Checks SmartcardReader::SlotStatus: a default-constructed status reports card state 1 and throws
 * NullPointerException "atr not set" (logged each time) when asked for an ATR. A status built from
 * an Atr reports state 0 and gives back that ATR byte for byte. Copy construction and assignment
 * carry both the state and the ATR, including back to the empty state.
 */
#include "Smartcard/SmartcardReader.h"

#include <trevalk/Exception.h>

#include "LogCapture.h"
#include "SmartcardTestBytes.h"

#include <gtest/gtest.h>

#include <string>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::iso7816::Atr;
using trevalk::test::bytesFromHex;
using trevalk::test::hexFromBytes;

namespace
{

// Card state 1 goes with the absent ATR in every case here.
void expectNoAtr(const SmartcardReader::SlotStatus& status)
{
    EXPECT_EQ(1, status.getCardState());
    try
    {
        status.getAtr();
        ADD_FAILURE() << "answer-to-reset without a card";
    }
    catch (const trevalk::NullPointerException& e)
    {
        EXPECT_STREQ("atr not set", e.what());
    }
}

TEST(SmartcardReaderSlotStatusTest, WithoutACardThereIsNoAtr)
{
    trevalk::test::LogCapture capture;
    const SmartcardReader::SlotStatus status;
    expectNoAtr(status);
    // Asking twice throws twice and logs twice, so the refusal leaves the status unchanged.
    expectNoAtr(status);
    EXPECT_EQ(2u, capture.count("NullPointerException: atr not set"));
    EXPECT_TRUE(capture.contains("trevalk.Smartcard.Reader"));
}

TEST(SmartcardReaderSlotStatusTest, WithACardItHoldsItsAtr)
{
    const struct
    {
        const char* atr;
    } rows[] = {{"3B 00"}, {"3B 80 01 81"}, {"3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7"}};
    for (const auto& row : rows)
    {
        const SmartcardReader::SlotStatus status(Atr::Create(bytesFromHex<std::string>(row.atr)));
        EXPECT_EQ(0, status.getCardState());
        // The stored ATR serializes back to the exact input bytes.
        EXPECT_EQ(row.atr, hexFromBytes(status.getAtr().serialize()));
    }
    const SmartcardReader::SlotStatus withTck(Atr::Create(bytesFromHex<std::string>("3B 80 01 81")));
    EXPECT_TRUE(withTck.getAtr().hasTCK());
    // For this ATR, hasTCK is true and getTCK returns the last byte, 0x81.
    EXPECT_EQ(0x81, withTck.getAtr().getTCK().get());
}

TEST(SmartcardReaderSlotStatusTest, CopiesKeepTheStateAndTheAtr)
{
    const SmartcardReader::SlotStatus empty;
    const SmartcardReader::SlotStatus emptyCopy(empty);
    expectNoAtr(emptyCopy);

    const SmartcardReader::SlotStatus card(Atr::Create(bytesFromHex<std::string>("3B 80 80 0F 0F")));
    const SmartcardReader::SlotStatus cardCopy(card);
    EXPECT_EQ(0, cardCopy.getCardState());
    EXPECT_EQ("3B 80 80 0F 0F", hexFromBytes(cardCopy.getAtr().serialize()));

    SmartcardReader::SlotStatus assigned(card);
    // Assigning an empty status over one with a card drops its ATR; assigning the card back
    // restores it without changing the source.
    assigned = empty;
    expectNoAtr(assigned);
    assigned = card;
    EXPECT_EQ(0, assigned.getCardState());
    EXPECT_EQ("3B 80 80 0F 0F", hexFromBytes(assigned.getAtr().serialize()));
    EXPECT_EQ("3B 80 80 0F 0F", hexFromBytes(card.getAtr().serialize()));
}

} // namespace
