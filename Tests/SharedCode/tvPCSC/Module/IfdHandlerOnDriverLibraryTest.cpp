// The IFD handler (libtrevalk_ifd.so) loaded as pcscd loads it, running the
// driver library itself over a simulated token on a private bus; registry,
// key store and pipe are private to each test.
#include "NCryptPersistentAES256Key.h"

#include "BleTestSupport.h"
#include "BuiltInCard.h"
#include "IfdHandlerClient.h"
#include "KeyStoreTestSupport.h"
#include "PipeTestSupport.h"
#include "SimulatedToken.h"
#include "TempRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

using trevalk::Simulator::BuiltInCard;
using trevalk::Simulator::SimulatedToken;
using trevalk::Smartcard::NCryptPersistentAES256Key;
using trevalk::test::IfdHandlerClient;
using trevalk::test::TempRegistry;

namespace
{
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::chrono::seconds kTokenWait{20};

class IfdHandlerOnDriverLibraryTest : public ::testing::Test
{
protected:
    IfdHandlerOnDriverLibraryTest() : environment(bus.path())
    {
        // Logging into a file of the test's own, not into the system log.
        registry.write(kKey, "LogLevel", "DEBUG");
        registry.write(kKey, "LogFilter", "");
        registry.write(kKey, "LogFile", registry.path() + "/driver.log");
        ::setenv("TREVALK_DRIVER_LIBRARY", TREVALK_DRIVER_LIBRARY_PATH, 1);
        // A token in range whose current key is stored in the key store, so
        // the driver's session set-up needs no user.
        NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(kStoredKey);
        SimulatedToken::Options options;
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
        token = std::make_unique<SimulatedToken>(options);
        token->firmware().setCurrentKey(kStoredKey);
        token->start();
    }

    ~IfdHandlerOnDriverLibraryTest() override { ::unsetenv("TREVALK_DRIVER_LIBRARY"); }

    /// Polls the card's presence as pcscd does until the driver reports it.
    bool waitForCard(IfdHandlerClient& handler)
    {
        return BleTest::waitFor([&] { return handler.presence() == IfdHandlerClient::kIccPresent; },
                                kTokenWait);
    }

    TempRegistry registry;
    KeyStoreTest::KeyStoreDirectory keys;
    PipeTest::TempPipeDirectory pipes;
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    std::unique_ptr<SimulatedToken> token;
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
