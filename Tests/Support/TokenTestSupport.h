// A token on a private simulated bus for the tests of the socket and the token
// object: its firmware answers what the host writes, every written chunk is
// recorded as it arrived, and the driver's peripheral for it is at hand.
//
//     TokenTest::TokenOnBus token;            // bus, firmware, built-in card
//     token.start();                          // in range, peripheral connected
//     auto socket = std::make_shared<WQLESocketEncryption>(token.peripheral);
//     socket->open();
//     ... token.waitForWrites(1); token.writes() ...
#pragma once

#include "BleTestSupport.h"
#include "HexText.h"

#include "BuiltInCard.h"
#include "TokenBehaviour.h"
#include "TokenFirmware.h"
#include "TokenPeripheral.h"
#include "wq/WQTokenPeripheralImpl.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TokenTest
{

using Bytes = std::vector<std::uint8_t>;

/// Hands what the host writes to the firmware (while answering) and sends the
/// firmware's answers as notifications; records every chunk written.
class RecordingLink : public trevalk::Simulator::TokenBehaviour
{
public:
    explicit RecordingLink(std::shared_ptr<trevalk::Simulator::TokenFirmware> firmware)
        : mFirmware(std::move(firmware))
    {
    }

    void onWrite(trevalk::Simulator::TokenPeripheral& token, const Bytes& value) override
    {
        bool answering;
        {
            std::lock_guard<std::mutex> guard(mLock);
            mWrites.push_back(value);
            answering = mAnswering;
        }
        if (!answering)
            return;
        for (const Bytes& chunk : mFirmware->onWrite(value))
            token.notify(chunk);
    }
    void onDisconnected(trevalk::Simulator::TokenPeripheral&) override { mFirmware->onDisconnect(); }

    /// While false, writes are recorded only and nothing is answered.
    void setAnswering(bool answering)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mAnswering = answering;
    }
    std::vector<Bytes> writes() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mWrites;
    }
    void clearWrites()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mWrites.clear();
    }

private:
    std::shared_ptr<trevalk::Simulator::TokenFirmware> mFirmware;
    mutable std::mutex mLock;
    std::vector<Bytes> mWrites;
    bool mAnswering = true;
};

class TokenOnBus
{
public:
    static constexpr const char* kAddress = "D1E2F3A4B5C6";

    explicit TokenOnBus(trevalk::Simulator::TokenSettings settings = {})
        : environment(bus.path()),
          firmware(std::make_shared<trevalk::Simulator::TokenFirmware>(settings, card)),
          link(std::make_shared<RecordingLink>(firmware)), token(bus.path(), kAddress, settings.bleName),
          peripheral(BleTest::tokenServicePath(kAddress))
    {
        token.setBehaviour(link);
        peripheral.setName(settings.bleName);
        peripheral.setMac("D1:E2:F3:A4:B5:C6");
    }

    /// The token enters range and the peripheral reports it connected.
    void start()
    {
        token.start();
        peripheral.setConnected(true);
    }

    std::vector<Bytes> writes() const { return link->writes(); }
    bool waitForWrites(std::size_t count) const
    {
        return BleTest::waitFor([&] { return link->writes().size() >= count; });
    }

    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment;
    std::shared_ptr<trevalk::Simulator::BuiltInCard> card =
        std::make_shared<trevalk::Simulator::BuiltInCard>();
    std::shared_ptr<trevalk::Simulator::TokenFirmware> firmware;
    std::shared_ptr<RecordingLink> link;
    trevalk::Simulator::TokenPeripheral token;
    trevalk::Smartcard::Vantix::WQTokenPeripheralImpl peripheral;
};

/// A command code as two upper-case hex digits ("65").
inline std::string codeText(std::uint8_t code)
{
    return trevalk::test::hexFromBytes(Bytes{code});
}

/// Each command the token received as its code and how it came: "65 clear"
/// or "10 encrypted".
inline std::vector<std::string> describeCommands(const std::vector<trevalk::Simulator::SeenCommand>& seen)
{
    std::vector<std::string> out;
    for (const auto& c : seen)
        out.push_back(codeText(c.code) + (c.keyText.empty() ? " clear" : " encrypted"));
    return out;
}

/// The bytes 0, 1, 2, ... (mod 256).
inline Bytes counting(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

} // namespace TokenTest
