// A secure element answered by an external card emulator that speaks the vpcd
// socket protocol (such as vicc): the bridge listens on a loopback TCP port, the
// emulator connects to it, and every message in either direction is a 16-bit
// big-endian length followed by that many bytes. One-byte messages from the
// bridge are control codes: 0 power off, 1 power on, 2 reset, 4 get the
// answer-to-reset (the only one answered); longer messages are command APDUs,
// each answered by its response APDU.
#pragma once

#include "SecureElement.h"

#include <chrono>
#include <mutex>

namespace trevalk
{
namespace Simulator
{

class VpcdBridge : public SecureElement
{
public:
    /// Listens on 127.0.0.1:port; port 0 picks a free one (see port()).
    /// Throws std::runtime_error when the port cannot be bound.
    explicit VpcdBridge(std::uint16_t port = 0);
    ~VpcdBridge() override;
    VpcdBridge(const VpcdBridge&) = delete;
    VpcdBridge& operator=(const VpcdBridge&) = delete;

    std::uint16_t port() const;
    /// Waits up to timeout for the emulator to connect; true once one is connected.
    bool waitForCard(std::chrono::milliseconds timeout);
    bool isConnected() const;

    Bytes powerOn() override;
    void powerOff() override;
    Bytes transmit(const Bytes& command) override;
    bool isPowered() const override;

    /// How long one answer may take before the card counts as gone.
    void setAnswerTimeout(std::chrono::milliseconds timeout);

private:
    bool sendMessage(const Bytes& message);
    bool receiveMessage(Bytes& message);
    bool readExactly(std::uint8_t* data, std::size_t size);
    void dropCard();

    mutable std::mutex mMutex;
    int mListenFd = -1;
    int mCardFd = -1;
    std::uint16_t mPort = 0;
    bool mPowered = false;
    std::chrono::milliseconds mAnswerTimeout{5000};
};

} // namespace Simulator
} // namespace trevalk
