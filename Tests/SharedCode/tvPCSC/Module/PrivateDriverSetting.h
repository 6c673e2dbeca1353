// What every test of the driver library keeps to itself: a registry whose log
// settings send the driver's log to a file of the test, a key store, a pipe
// directory and a BLE bus, and a simulated token on that bus.
#pragma once

#include "NCryptPersistentAES256Key.h"

#include "BleTestSupport.h"
#include "KeyStoreTestSupport.h"
#include "PipeTestSupport.h"
#include "SimulatedToken.h"
#include "TempRegistry.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace DriverTest
{

/// The driver's registry key.
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
/// A link key that startTokenWithStoredKey stores and gives the token.
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
/// How long the driver may take to find the token (a bound, not an expectation).
constexpr std::chrono::seconds kTokenWait{20};

class PrivateDriverSetting
{
public:
    /// The driver logs at debug level into registry.path() + "/driver.log"
    /// (not into the system log); the token's options name the bus and the
    /// displayed key "123456". No token runs yet.
    PrivateDriverSetting() : environment(bus.path())
    {
        registry.write(kKey, "LogLevel", "DEBUG");
        registry.write(kKey, "LogFilter", "");
        registry.write(kKey, "LogFile", registry.path() + "/driver.log");
        options.busDirectory = bus.path();
        options.settings.displayedKey = "123456";
    }

    /// A token in range whose current key is stored in the key store, so the
    /// driver's session set-up needs no user. beforeStart, when given, is
    /// called with the token before it enters range (for a fault that its
    /// first links are to meet).
    void startTokenWithStoredKey(
        const std::function<void(trevalk::Simulator::SimulatedToken&)>& beforeStart = nullptr)
    {
        trevalk::Smartcard::NCryptPersistentAES256Key(L"TVVANTIXSESSIONKEY").store(kStoredKey);
        token = std::make_unique<trevalk::Simulator::SimulatedToken>(options);
        token->firmware().setCurrentKey(kStoredKey);
        if (beforeStart)
            beforeStart(*token);
        token->start();
    }

    trevalk::test::TempRegistry registry;
    KeyStoreTest::KeyStoreDirectory keys;
    PipeTest::TempPipeDirectory pipes;
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    trevalk::Simulator::SimulatedToken::Options options;
    std::unique_ptr<trevalk::Simulator::SimulatedToken> token;
};

} // namespace DriverTest
