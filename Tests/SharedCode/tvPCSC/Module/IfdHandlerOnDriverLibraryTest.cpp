// The IFD handler (libtrevalk_ifd.so) loaded as pcscd loads it, running the
// driver library itself over a simulated token on a private bus; registry,
// key store and pipe are private to each test.
#include "PrivateDriverSetting.h"

#include "BuiltInCard.h"
#include "IfdHandlerClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

using DriverTest::kTokenWait;
using trevalk::Simulator::BuiltInCard;
using trevalk::test::IfdHandlerClient;

namespace
{
class IfdHandlerOnDriverLibraryTest : public ::testing::Test, protected DriverTest::PrivateDriverSetting
{
protected:
    IfdHandlerOnDriverLibraryTest()
    {
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_DRIVER_LIBRARY_PATH, 1);
        startTokenWithStoredKey();
    }

    ~IfdHandlerOnDriverLibraryTest() override { ::unsetenv("TREVALK_DRIVER_LIBRARY"); }

    /// Polls the card's presence as pcscd does until the driver reports it.
    bool waitForCard(IfdHandlerClient& handler)
    {
        return BleTest::waitFor([&] { return handler.presence() == IfdHandlerClient::kIccPresent; },
                                kTokenWait);
    }
};
} // namespace

TEST_F(IfdHandlerOnDriverLibraryTest, AChannelCreatedAgainAfterAFailedPowerUpPowersTheCard)
{
    // pcscd closes the reader's channel and creates it again without ending;
    // the driver library stays loaded in between.
    IfdHandlerClient handler(TREVALK_IFD_HANDLER);
    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen";
    IfdHandlerClient::Bytes atr;
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);

    // The card answers the next power-up with an error.
    token->firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn,
                                      trevalk::Simulator::token::kSmartcardError);
    EXPECT_EQ(IfdHandlerClient::kCommunicationError, handler.powerUp(atr));
    token->firmware().setForcedStatus(trevalk::Simulator::token::kPowerOn, std::nullopt);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());

    ASSERT_EQ(IfdHandlerClient::kSuccess, handler.createChannel());
    ASSERT_TRUE(waitForCard(handler)) << "the token is not seen again";
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.powerUp(atr));
    EXPECT_EQ(BuiltInCard::kAtr, atr);
    EXPECT_EQ(IfdHandlerClient::kSuccess, handler.closeChannel());
}
