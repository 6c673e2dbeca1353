/*
 * Runs each token operation as one exchange. WQTokenCommand frames the command code and payload,
 * and a WQSyncTransaction bound to the owned socket sends it and waits for the answer. The reply
 * data comes back with its status byte removed. The transaction turns non-zero statuses and
 * transport failures into exceptions, so every method here returns only data from a successful
 * reply. The byte-sized getters take the first reply byte, setTime packs the time into four bytes,
 * and initSecureSession builds a length-type-value payload.
 */
#include "wq/device/private/WQTokenImpl.h"

#include "wq/device/private/WQSyncTransaction.h"
#include "wq/device/private/WQTokenCommand.h"
#include "wq/socket/IWQSocket.h"
#include <trevalk/Log.h>

#include <windows.h>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
constexpr int kSetTime = 0x10;
constexpr int kTransmit = 0x15;
constexpr int kFirmwareVersion = 0x20;
constexpr int kHardwareVersion = 0x25;
constexpr int kSerialNumber = 0x30;
constexpr int kBattery = 0x35;
constexpr int kPowerOn = 0x45;
constexpr int kPowerOff = 0x50;
constexpr int kCommand55 = 0x55;

constexpr std::uint8_t kFlagItem = 0x01;
constexpr std::uint8_t kNameItem = 0x02;

// Runs inside the member initialiser list, so a null socket throws before mTransaction
// dereferences it; mLogger is declared first, so it is already built when used here.
std::shared_ptr<IWQSocket> checked(const Logger& logger, std::shared_ptr<IWQSocket> socket)
{
    if (!socket)
        TREVALK_THROW(logger, 7, trevalk::NullPointerException, "NullPointerException", "socket is null");
    return socket;
}
} // namespace

WQTokenImpl::WQTokenImpl(std::shared_ptr<IWQSocket> socket)
    : mLogger("trevalk.Smartcard.Reader.WQToken"), mSocket(checked(mLogger, std::move(socket))),
      mTransaction(std::make_shared<WQSyncTransaction>(*mSocket))
{
}

WQTokenImpl::~WQTokenImpl() {}

std::vector<std::uint8_t> WQTokenImpl::exchange(int code, const std::vector<std::uint8_t>& payload,
                                                std::uint32_t timeoutMs)
{
    WQTokenCommandReply reply;
    // execute throws for a send, receive, framing or status failure, so reaching the return means
    // the token answered with status 0.
    mTransaction->execute(WQTokenCommand(code, payload), reply, timeoutMs);
    return reply.getPayload();
}

std::uint8_t WQTokenImpl::firstByteOf(int code)
{
    const std::vector<std::uint8_t> data = exchange(code, {}, kTimeoutMs);
    // A reply that holds only the status byte leaves the data empty here.
    if (data.empty())
        TREVALK_THROW(mLogger, 7, WQCommunicationException, "WQCommunicationException", "inavlid package");
    return data.front();
}

void WQTokenImpl::getSerialNumber(std::vector<std::uint8_t>& serialNumber)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::getSerialNumber");
    serialNumber = exchange(kSerialNumber, {}, kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::getBatteryInfo(std::uint8_t& battery)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::getBatteryInfo");
    battery = firstByteOf(kBattery);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::getFirmwareVersion(std::uint8_t& version)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::getFirmwareVersion");
    version = firstByteOf(kFirmwareVersion);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::getHardwareVersion(std::uint8_t& version)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::getHardwareVersion");
    version = firstByteOf(kHardwareVersion);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::powerOn(std::vector<std::uint8_t>& atr)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::powerOn");
    atr = exchange(kPowerOn, {}, kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::powerOff()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::powerOff");
    // The reply data is discarded; only the exception on failure matters to the caller.
    exchange(kPowerOff, {}, kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::command55(int value)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::command55");
    // Only the low byte of value is sent, so 0x1FF goes out as 0xFF.
    exchange(kCommand55, {static_cast<std::uint8_t>(value & 0xFF)}, kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::transmit(const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& response)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::transmit");
    // INFINITE comes from windows.h: the wait ends only with a reply or a failed receive.
    response = exchange(kTransmit, command, INFINITE);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void WQTokenImpl::setTime(std::int64_t time)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::setTime");
    // Sends the low 32 bits of the time, big-endian: 0x12345678 goes out as 12 34 56 78, and any
    // higher bits are dropped.
    const std::uint64_t v = static_cast<std::uint64_t>(time);
    exchange(kSetTime,
             {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)},
             kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

std::vector<std::uint8_t> WQTokenImpl::secureSessionPayload(const std::vector<std::uint8_t>& digest,
                                                            const std::string& computerName)
{
    std::vector<std::uint8_t> payload;
    // There are seven fixed bytes: two header bytes for the digest item, three for the flag item
    // and two for the name item.
    payload.reserve(7 + digest.size() + computerName.size());
    // Each item's length byte counts its type byte plus its value. For example, a 16-byte MD5
    // digest and the name "PC" give 17, kDigestItemType and the 16 digest bytes, then 2, 1, 1,
    // then 3, 2, 'P', 'C': 25 bytes in all.
    payload.push_back(static_cast<std::uint8_t>(digest.size() + 1));
    payload.push_back(kDigestItemType);
    payload.insert(payload.end(), digest.begin(), digest.end());
    payload.push_back(0x02);
    payload.push_back(kFlagItem);
    payload.push_back(0x01);
    payload.push_back(static_cast<std::uint8_t>(computerName.size() + 1));
    payload.push_back(kNameItem);
    payload.insert(payload.end(), computerName.begin(), computerName.end());
    return payload;
}

void WQTokenImpl::initSecureSession(const std::vector<std::uint8_t>& digest, const std::string& computerName)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenImpl::initSecureSession");
    exchange(kSecureSessionCommand, secureSessionPayload(digest, computerName), kTimeoutMs);
    TREVALK_LOG_RETURN_VOID(mLogger);
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
