// Test helper: a token that records the commands it receives and fails the
// ones it is told to fail, and a fixture that puts it into the token manager.
//
//   FakeWQToken::Record& token = installToken();           // in a ReaderTest
//   token.atr = bytesFromHex("3B 80 01 81");
//   token.failNext("power off", IWQToken::Exception("Smart-card error", 2));
//   ... reader / connection calls ...
//   EXPECT_EQ(Commands({"power on", "power off"}), token.take());
#pragma once

#include "wq/VantixException.h"
#include "wq/WQTokenManager.h"
#include "wq/device/IWQToken.h"

#include "HexText.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

using Commands = std::vector<std::string>;

class FakeWQToken : public Smartcard::Vantix::IWQToken
{
public:
    /// What the token has seen and will answer; shared between the token and
    /// the test, so that it outlives whichever lets go first.
    struct Record
    {
        /// Answer of "power on" and of "transmit".
        Bytes atr = bytesFromHex("3B 80 01 81");
        Bytes response = bytesFromHex("90 00");

        /// The commands seen so far, in order: "power on", "power off",
        /// "transmit" followed by the command bytes in hex. A failed command
        /// is recorded too.
        Commands take()
        {
            std::lock_guard<std::mutex> guard(mutex);
            Commands taken;
            taken.swap(seen);
            return taken;
        }

        /// The next `times` commands named command ("power on", "power off",
        /// "transmit") throw error; times < 0: every one.
        template <class E> void failNext(const std::string& command, const E& error, int times = 1)
        {
            std::lock_guard<std::mutex> guard(mutex);
            failures[command] = Failure{std::make_exception_ptr(error), times};
        }

        void receive(const std::string& command, const std::string& entry)
        {
            std::exception_ptr error;
            {
                std::lock_guard<std::mutex> guard(mutex);
                seen.push_back(entry);
                auto failure = failures.find(command);
                if (failure != failures.end() && failure->second.times != 0)
                {
                    error = failure->second.error;
                    if (failure->second.times > 0)
                        --failure->second.times;
                }
            }
            if (error)
                std::rethrow_exception(error);
        }

    private:
        struct Failure
        {
            std::exception_ptr error;
            int times;
        };
        std::mutex mutex;
        Commands seen;
        std::map<std::string, Failure> failures;
    };

    explicit FakeWQToken(std::shared_ptr<Record> record) : mRecord(std::move(record)) {}

    void powerOn(Bytes& atr) override
    {
        mRecord->receive("power on", "power on");
        atr = mRecord->atr;
    }
    void powerOff() override { mRecord->receive("power off", "power off"); }
    void transmit(const Bytes& command, Bytes& response) override
    {
        mRecord->receive("transmit", "transmit " + hexFromBytes(command));
        response = mRecord->response;
    }

    // The reader objects use none of these.
    void getSerialNumber(Bytes&) override { unexpected("serial number"); }
    void getBatteryInfo(std::uint8_t&) override { unexpected("battery"); }
    void getFirmwareVersion(std::uint8_t&) override { unexpected("firmware version"); }
    void getHardwareVersion(std::uint8_t&) override { unexpected("hardware version"); }
    void command55(int) override { unexpected("command 0x55"); }
    void setTime(std::int64_t) override { unexpected("set time"); }

private:
    void unexpected(const std::string& command)
    {
        mRecord->receive(command, command);
        ADD_FAILURE() << "the reader objects sent " << command;
    }

    std::shared_ptr<Record> mRecord;
};

/// The first log record that contains text; empty when none does.
inline std::string recordWith(const LogCapture& capture, const std::string& text)
{
    const std::vector<std::string> matching = capture.recordsWith(text);
    return matching.empty() ? std::string() : matching.front();
}

/// Clears the token manager's current token before and after each test.
class ReaderTest : public testing::Test
{
protected:
    ReaderTest() { manager().setToken(nullptr); }
    ~ReaderTest() override { manager().setToken(nullptr); }

    static Smartcard::Vantix::WQTokenManager& manager()
    {
        return Smartcard::Vantix::WQTokenManager::instance();
    }

    /// A new fake token as the manager's current token; its record.
    FakeWQToken::Record& installToken()
    {
        mRecords.push_back(std::make_shared<FakeWQToken::Record>());
        manager().setToken(std::unique_ptr<Smartcard::Vantix::IWQToken>(new FakeWQToken(mRecords.back())));
        return *mRecords.back();
    }

private:
    std::vector<std::shared_ptr<FakeWQToken::Record>> mRecords;
};

} // namespace test
} // namespace trevalk
