// Soak: many APDUs of mixed sizes through the token library to a simulated
// token that leaves range in the middle of a write at random moments and comes
// back after a random pause. Every request must complete (an answer, or a
// clean error of the token library), none may be lost or answered twice, the
// token must be set up again after each departure, and the process's threads
// and memory must stay flat.
//
// The suite runs a short form; the long one is a README command:
//   TREVALK_SOAK_APDUS=10000 build/Tests/trevalk_vantix_tests --gtest_filter='WQTokenSoakTest.*'
#include "BleTestSupport.h"

#include "SecureElement.h"
#include "SimulatedToken.h"
#include "TokenCrypto.h"
#include "wq/VantixException.h"
#include "wq/WQTokenManager.h"
#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace
{
using Bytes = std::vector<std::uint8_t>;
namespace Vantix = trevalk::Smartcard::Vantix;

const char* const kAddress = "D1E2F3A4B5C6";
const char* const kSessionKey = "123456";

/// Answers each command with its first 8 data bytes (the request's number;
/// all of them when there are fewer) and 90 00, and records every number it saw.
class EchoCard : public trevalk::Simulator::SecureElement
{
public:
    Bytes powerOn() override
    {
        mPowered = true;
        return {0x3B, 0x00};
    }
    void powerOff() override { mPowered = false; }
    bool isPowered() const override { return mPowered; }
    Bytes transmit(const Bytes& command) override
    {
        // Header, then Lc of one byte, or 00 and two bytes.
        const std::size_t data = command.at(4) != 0 ? 5 : 7;
        const std::size_t count = std::min<std::size_t>(8, command.size() - data);
        Bytes answer(command.begin() + static_cast<std::ptrdiff_t>(data),
                     command.begin() + static_cast<std::ptrdiff_t>(data + count));
        std::lock_guard<std::mutex> lock(mLock);
        if (!mSeen.insert(Bytes(answer)).second)
            ++mDuplicates;
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    }
    std::size_t duplicates() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mDuplicates;
    }

private:
    std::atomic<bool> mPowered{false};
    mutable std::mutex mLock;
    std::set<Bytes> mSeen;
    std::size_t mDuplicates = 0;
};

/// Offers the key it derived last as the stored one, as the driver's key store does.
class KeyDelegate : public Vantix::WQTokenManager::Delegate
{
public:
    void didDiscover(Vantix::WQTokenManager::WQTokenPeripheral&, bool& connect) override { connect = true; }
    void didConnected(Vantix::WQTokenManager::WQTokenPeripheral&) override {}
    void didDisconnected(Vantix::WQTokenManager::WQTokenPeripheral&) override {}
    void willLoadSK(Vantix::WQTokenManager::WQTokenPeripheral&, std::string& key) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        key = mStored;
    }
    bool willSyncSK(Vantix::WQTokenManager::WQTokenPeripheral& peripheral, std::string& key) override
    {
        key = trevalk::Simulator::deriveLinkKey(kSessionKey, peripheral.name());
        std::lock_guard<std::mutex> lock(mLock);
        mStored = key;
        return true;
    }
    void didConfirmSyncSK(Vantix::WQTokenManager::WQTokenPeripheral&, int&) override {}

private:
    std::mutex mLock;
    std::string mStored;
};

/// A value of /proc/self/status ("Threads", "VmRSS" in kB).
long statusValue(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

Bytes command(std::uint64_t number, std::size_t size)
{
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00};
    apdu.reserve(size + 7);
    if (size > 255)
    {
        apdu.push_back(0x00);
        apdu.push_back(static_cast<std::uint8_t>(size >> 8));
    }
    apdu.push_back(static_cast<std::uint8_t>(size));
    for (std::size_t i = 0; i < size; ++i)
        apdu.push_back(i < 8 ? static_cast<std::uint8_t>(number >> (8 * i)) : static_cast<std::uint8_t>(i));
    return apdu;
}
} // namespace

TEST(WQTokenSoakTest, EveryRequestCompletesWhileTheTokenComesAndGoes)
{
    const char* configured = std::getenv("TREVALK_SOAK_APDUS");
    const std::uint64_t total = configured ? std::strtoull(configured, nullptr, 10) : 300;
    std::mt19937 random(20261216);

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path(), 5000);
    auto card = std::make_shared<EchoCard>();
    trevalk::Simulator::SimulatedToken::Options options;
    options.busDirectory = bus.path();
    options.address = kAddress;
    options.settings.displayedKey = kSessionKey;
    options.secureElement = card;
    trevalk::Simulator::SimulatedToken simulated(options);
    simulated.start();

    // Brings the token back a random while after each departure.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> returns{0};
    std::thread returning(
        [&]
        {
            std::mt19937 pauses(7);
            while (!stop.load())
            {
                if (simulated.peripheral().inRange())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pauses() % 40));
                simulated.peripheral().enterRange();
                ++returns;
            }
        });

    Vantix::WQTokenPeripheralImpl peripheral(BleTest::tokenServicePath(kAddress));
    peripheral.setName(options.settings.bleName);
    peripheral.setConnected(true);
    KeyDelegate delegate;
    Vantix::WQTokenManager& manager = Vantix::WQTokenManager::instance();
    manager.setDelegate(&delegate);

    std::unique_ptr<Vantix::IWQToken> token;
    unsigned setups = 0;
    // The reader's recovery: set the token up again until it answers (bounded).
    auto ready = [&]() -> bool
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!token)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            token = manager.createTokenByPeripheral(peripheral);
            if (!token)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            try
            {
                Bytes atr;
                token->powerOn(atr);
                ++setups;
            }
            catch (const Vantix::VantixException&)
            {
                token.reset();
            }
        }
        return true;
    };

    const std::size_t sizes[] = {5, 17, 255, 256, 1024, 4096};
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    std::uint64_t wrong = 0;
    unsigned departures = 0;
    long threadsAtStart = -1;
    long memoryAtStart = -1;
    for (std::uint64_t number = 0; number < total; ++number)
    {
        ASSERT_TRUE(ready()) << "the token was not set up again after request " << number;
        if (number == total / 10)
        {
            threadsAtStart = statusValue("Threads");
            memoryAtStart = statusValue("VmRSS");
        }
        if (number > 0 && random() % 20 == 0)
        {
            // Leaves in the middle of one of the next writes: this command's
            // chunks or a later set-up.
            simulated.peripheral().leaveRangeOnWrite(1 + random() % 4);
            ++departures;
        }
        const Bytes request = command(number, sizes[random() % (sizeof sizes / sizeof sizes[0])]);
        Bytes response;
        try
        {
            token->transmit(request, response);
            const Bytes expected = [&]
            {
                const std::size_t data = request[4] != 0 ? 5 : 7;
                const std::size_t count = std::min<std::size_t>(8, request.size() - data);
                Bytes echo(request.begin() + static_cast<std::ptrdiff_t>(data),
                           request.begin() + static_cast<std::ptrdiff_t>(data + count));
                echo.push_back(0x90);
                echo.push_back(0x00);
                return echo;
            }();
            if (response == expected)
                ++answered;
            else
                ++wrong;
        }
        catch (const Vantix::VantixException&)
        {
            // A clean error: the reader drops the token and sets it up again.
            ++failed;
            token.reset();
        }
    }
    // After the last departure the reader still recovers and answers.
    simulated.peripheral().leaveRangeOnWrite(0);
    ASSERT_TRUE(ready());
    Bytes last;
    ASSERT_NO_THROW(token->transmit(command(total, 5), last));
    EXPECT_EQ(7u, last.size()) << "the 5 data bytes and 90 00";

    EXPECT_EQ(total, answered + failed + wrong) << "every request completes";
    EXPECT_EQ(0u, wrong) << "no request is answered with another's answer";
    EXPECT_EQ(0u, card->duplicates()) << "no request reaches the card twice";
    EXPECT_GT(answered, total / 2);
    if (departures > 0)
    {
        EXPECT_GT(setups, 1u) << "the token was set up again after leaving range";
    }

    token.reset();
    manager.releaseDelegate(&delegate);
    stop.store(true);
    returning.join();
    // Threads and memory: flat between the end of the warm-up and the end.
    if (threadsAtStart > 0)
    {
        EXPECT_LE(statusValue("Threads"), threadsAtStart + 1);
        EXPECT_LT(statusValue("VmRSS") - memoryAtStart, 64 * 1024) << "kB grown over the run";
    }
    std::printf(
        "soak: %llu requests, %llu answered, %llu clean errors, %u departures, %u returns, %u set-ups\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(answered),
        static_cast<unsigned long long>(failed), departures, returns.load(), setups);
}
