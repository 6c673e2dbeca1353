// The token object: each operation one command/reply exchange over the socket.
#pragma once

#include "wq/device/IWQToken.h"
#include <trevalk/Logger.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQSocket;
class WQSyncTransaction;

/// Owns its socket. Every command waits 5000 ms for its reply, transmit without
/// a limit (a disconnect of the peripheral ends the wait). One exchange at a
/// time: the callers keep their commands apart.
class WQTokenImpl : public IWQToken
{
public:
    /// The time-out of every command but transmit.
    static constexpr std::uint32_t kTimeoutMs = 5000;

    /// Throws trevalk::NullPointerException for a null socket.
    explicit WQTokenImpl(std::shared_ptr<IWQSocket> socket);
    ~WQTokenImpl() override;
    WQTokenImpl(const WQTokenImpl&) = delete;
    WQTokenImpl& operator=(const WQTokenImpl&) = delete;

    void getSerialNumber(std::vector<std::uint8_t>& serialNumber) override;
    /// These three throw WQCommunicationException "inavlid package" when the
    /// token answers without a data byte.
    void getBatteryInfo(std::uint8_t& battery) override;
    void getFirmwareVersion(std::uint8_t& version) override;
    void getHardwareVersion(std::uint8_t& version) override;
    void powerOn(std::vector<std::uint8_t>& atr) override;
    void powerOff() override;
    void command55(int value) override;
    void transmit(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& response) override;
    void setTime(std::int64_t time) override;

    /// 0x65, sent as the socket stands (in the clear before the cipher is
    /// set): offers the link key by its digest, with this computer's name.
    /// Status 10 ("Invalid session key") means the token wants a new key.
    void initSecureSession(const std::vector<std::uint8_t>& digest, const std::string& computerName);

    /// The secure-session payload: [d+1][0][digest] [2][1][1] [m+1][2][name].
    static std::vector<std::uint8_t> secureSessionPayload(const std::vector<std::uint8_t>& digest,
                                                          const std::string& computerName);

private:
    /// One exchange; returns the reply data.
    std::vector<std::uint8_t> exchange(int code, const std::vector<std::uint8_t>& payload,
                                       std::uint32_t timeoutMs);
    /// The first byte of the reply data of a command without payload.
    std::uint8_t firstByteOf(int code);

    Logger mLogger;
    std::shared_ptr<IWQSocket> mSocket;
    std::shared_ptr<WQSyncTransaction> mTransaction;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
