// The BLE socket to one token: its GATT service, chunked writes to the write
// characteristic and messages reassembled from the notify characteristic.
#pragma once

#include "wq/WQTokenProtocol.h"
#include "wq/socket/IWQSocket.h"
#include <trevalk/Logger.h>

#include <bluetoothleapis.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class WQTokenPeripheralImpl;

namespace Bluetooth
{

class WQBluetoothWrapper;
namespace Codec
{
class WQLECodec;
}

/// Threads: open, close, send and receive run on the caller's thread (one
/// exchange at a time); onValueChanged and deliver on the system's notification
/// thread; didChangeState on the thread that changes the peripheral's state.
/// Every failure is a false result and a log line at error priority; the
/// listing of services and characteristics during open goes to standard output.
class WQLESocketToken : public IWQSocket, public WQTokenPeripheral::Delegate
{
public:
    using Bytes = std::vector<std::uint8_t>;

    /// The chunk size of every write.
    static constexpr std::uint8_t kChunkSize = 140;

    /// Registers with the peripheral (not owned; it outlives the socket).
    explicit WQLESocketToken(WQTokenPeripheralImpl& peripheral);
    /// Stops hearing the peripheral and the token, then frees the rest.
    ~WQLESocketToken() override;
    WQLESocketToken(const WQLESocketToken&) = delete;
    WQLESocketToken& operator=(const WQLESocketToken&) = delete;

    /// Opens the peripheral's device, finds the token's service and its two
    /// characteristics and subscribes to notifications.
    bool open() override;
    bool isOpen() override;
    bool close() override;
    /// Drops any earlier reply and any half-received one, then writes the
    /// message's chunks in order; false at the first chunk that fails.
    bool send(const Bytes& message) override;
    /// True with a copy of the last delivered message once one was delivered
    /// after the last send; leaves the message in place for a later receive.
    /// False after timeoutMs (INFINITE: no limit), and at once when the reply
    /// cannot come any more: the peripheral disconnected, a chunk was refused,
    /// or a message was delivered empty (it did not decrypt). A reply whose
    /// chunk 0 came must be whole within kReplyCompletionMs of it, whatever
    /// timeoutMs says; otherwise the half-received reply is dropped and the
    /// result is false.
    bool receive(Bytes& message, std::uint32_t timeoutMs) override;

    /// A disconnect wakes a waiting receive at once and drops a half-received reply.
    void didChangeState(WQTokenPeripheral& peripheral) override;

    /// How long the rest of a reply may take once its first chunk came.
    static constexpr std::uint32_t kReplyCompletionMs = 5000;

protected:
    /// One notification of the notify characteristic: decoded, and delivered
    /// when it completes a message.
    virtual void onValueChanged(BTH_LE_GATT_CHARACTERISTIC characteristic, const Bytes& value);
    /// Stores a complete message and wakes the receiver.
    virtual void deliver(const Bytes& message);

    /// Unregisters from the peripheral and closes the device, waiting for a
    /// notification being handled; afterwards neither calls this object again.
    /// Each destructor calls it first, before its own members go.
    void stopListening();

    Logger mLogger;
    /// Guards the receive buffer (and a subclass's state that deliver reads).
    std::mutex mReceiveLock;

private:
    /// The listener registered with the wrapper: nothing thrown here reaches
    /// the system's notification thread.
    void onNotification(const BTH_LE_GATT_CHARACTERISTIC& characteristic, const Bytes& value);
    bool failOpen(const std::string& text);
    /// Ends the wait for the reply that is awaited, which will not come;
    /// called with mDecodeLock held. dropMessage: a message already delivered
    /// goes too.
    void endReply(bool dropMessage);
    /// How long receive may wait now, given when its own time-out ends
    /// (nullopt: never) and a reply in progress; under mReceiveLock.
    DWORD waitSlice(const std::optional<ULONGLONG>& deadline, ULONGLONG now) const;

    std::shared_ptr<WQBluetoothWrapper> mWrapper;
    std::shared_ptr<Codec::WQLECodec> mCodec;
    /// Held while a notification is decoded and delivered, and while the
    /// decoder is reset.
    std::mutex mDecodeLock;
    std::shared_ptr<BTH_LE_GATT_CHARACTERISTIC> mNotifyCharacteristic;
    std::shared_ptr<BTH_LE_GATT_CHARACTERISTIC> mWriteCharacteristic;
    WQTokenPeripheralImpl* mPeripheral;
    bool mListening;
    /// Set when the awaited reply, or the rest of it, comes; when it will
    /// not come (mReplyEnded); and when its chunk 0 comes, so that receive
    /// starts the bound on the rest (a wake that receive itself clears).
    HANDLE mReceiveEvent;
    Bytes mReceiveBuffer;
    /// The reply awaited since the last send will not come. Under mReceiveLock.
    bool mReplyEnded;
    /// When chunk 0 of the reply in progress came (GetTickCount64); empty while
    /// no reply is in progress. Under mReceiveLock.
    std::optional<ULONGLONG> mReplyBegan;
};

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
