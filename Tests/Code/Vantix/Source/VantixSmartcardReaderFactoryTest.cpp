/*
 * Tests that VantixReaderConfig keeps its char flag unchanged through construction and copy, and
 * that the factory returns a working reader whether the flag is 0 or 1. For each flag a new fake
 * token is installed, and the reader's slot status, connect, reset and second status query are
 * checked against the commands the token receives.
 */
#include "VantixSmartcardReaderFactory.h"

#include "FakeWQToken.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using trevalk::Smartcard::SmartcardReader;
using trevalk::Smartcard::VantixReaderConfig;
using trevalk::Smartcard::VantixSmartcardReaderFactory;
using trevalk::test::Commands;
using trevalk::test::hexFromBytes;

namespace
{

// Empty fixture; it only brings in ReaderTest's setup.
class VantixSmartcardReaderFactoryTest : public trevalk::test::ReaderTest
{
};

TEST(VantixReaderConfigTest, KeepsItsFlagUnchanged)
{
    // Covers zero, one, the largest 7-bit value and values with the high bit set.
    for (const char flag : {'\0', '\1', '\x7f', '\x80', '\xff'})
    {
        const VantixReaderConfig config(flag);
        const VantixReaderConfig copy(config);
        EXPECT_EQ(flag, config.getValue());
        EXPECT_EQ(flag, copy.getValue());
    }
}

TEST_F(VantixSmartcardReaderFactoryTest, EveryFlagGivesTheSameReader)
{
    for (const char flag : {'\0', '\1'})
    {
        SCOPED_TRACE(static_cast<int>(flag));
        auto& token = installToken();
        trevalk::test::LogCapture capture;

        Poco::SharedPtr<SmartcardReader> reader =
            VantixSmartcardReaderFactory::create(VantixReaderConfig(flag));

        ASSERT_FALSE(reader.isNull());
        // 1 means no card: the reader has not connected yet.
        EXPECT_EQ(1, reader->getSlotStatus().getCardState());
        Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection = reader->connectToSmartcard();
        EXPECT_EQ("3B 80 01 81", hexFromBytes(connection->reset().serialize()));
        const SmartcardReader::SlotStatus status = reader->getSlotStatus();
        // 0 after connecting, with the ATR of a new power-on.
        EXPECT_EQ(0, status.getCardState());
        EXPECT_EQ("3B 80 01 81", hexFromBytes(status.getAtr().serialize()));
        // Connect's power-on, the reset's power-off and power-on, then the status query's own
        // power-on.
        EXPECT_EQ(Commands({"power on", "power off", "power on", "power on"}), token.take());
        // The factory's own logger stays silent.
        EXPECT_FALSE(capture.contains("trevalk.Smartcard.VantixSmartcardReaderFactory"));
    }
}

} // namespace
