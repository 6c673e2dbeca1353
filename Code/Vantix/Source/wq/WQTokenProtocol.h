// What the token layers share: the token's GATT service and characteristics,
// the check byte of a command frame, the codes that one layer hands to another,
// the masking of key material in frames, and the interfaces of a token's
// peripheral and of the manager's delegate. Includes nothing of the layers.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// The token's GATT service {A63928C5-F337-4181-9412-09B8A6D8826F}.
constexpr GUID kTokenServiceUuid = {
    0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
/// The write characteristic {563E2883-5C3A-41DA-8E02-15640AE703E6}: driver to token.
constexpr GUID kTokenWriteUuid = {
    0x563E2883, 0x5C3A, 0x41DA, {0x8E, 0x02, 0x15, 0x64, 0x0A, 0xE7, 0x03, 0xE6}};
/// The notify characteristic {5609A734-12C2-49E9-9EDD-6EBA3FDEDC92}: token to driver.
constexpr GUID kTokenNotifyUuid = {
    0x5609A734, 0x12C2, 0x49E9, {0x9E, 0xDD, 0x6E, 0xBA, 0x3F, 0xDE, 0xDC, 0x92}};

/// CRC-8/MAXIM (reflected polynomial 0x8C, initial value 0, no final XOR) over
/// count bytes. The count is not narrowed: a frame of more than 65535 bytes is
/// checked over all of them.
std::uint8_t crc8(const std::uint8_t* data, std::size_t count);

/// A frame's code byte and 16-bit little-endian payload length.
constexpr std::size_t kFrameHeaderSize = 3;
/// The largest payload that a frame's 16-bit length field can announce.
constexpr std::size_t kMaxFramePayload = 0xFFFF;

/// The secure-session command, whose payload carries the digest of the link key.
constexpr int kSecureSessionCommand = 0x65;
/// The type of the secure-session item that holds the key digest.
constexpr std::uint8_t kDigestItemType = 0x00;

/// The reply status of a token that does not know the offered link key.
constexpr int kStatusInvalidSessionKey = 10;

/// What the handshake reports to WQTokenManager::Delegate::didConfirmSyncSK.
constexpr int kSessionKeyConfirmed = 0;
constexpr int kSessionKeyNotConfirmed = 1;
constexpr int kSessionKeyWrongFormat = 2;

/// The transmit command, whose payload is a command APDU.
constexpr int kTransmitCommand = 0x15;

/// A copy of frame fit for the log, the one masking step of every frame
/// that the token layers write out: in a valid secure-session frame the
/// value of every key digest item is replaced by '*' bytes, in a valid
/// transmit frame the data field of an APDU that carries a PIN
/// (Smartcard::iso7816::maskReferenceData); length, CRC and everything else
/// stay. Other frames, and bytes that are no valid frame (a ciphertext), are
/// returned as they are.
std::vector<std::uint8_t> maskKeyMaterial(const std::vector<std::uint8_t>& frame);

/// A discovered token: its BLE name (also its identity), address and
/// connection state, with the objects that hear when that state changes.
/// Known to the rest of the system as WQTokenManager::WQTokenPeripheral.
class WQTokenPeripheral
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() {}
        /// The peripheral's connection state was set (changed or not).
        virtual void didChangeState(WQTokenPeripheral& peripheral) = 0;
    };

    virtual ~WQTokenPeripheral() {}
    virtual std::string name() const = 0;
    /// Six pairs of upper-case hexadecimal digits separated by ":".
    virtual std::string mac() const = 0;
    virtual bool isConnected() const = 0;
    /// Appends delegate (duplicates allowed); not owned.
    virtual void addDelegate(Delegate* delegate) = 0;
    /// Removes every occurrence of delegate; once it returns, delegate is
    /// not called any more.
    virtual void removeDelegate(Delegate* delegate) = 0;
};

/// What the token manager reports and asks, and what the handshake asks.
/// Implemented by the detector task; known as WQTokenManager::Delegate.
class WQTokenManagerDelegate
{
public:
    /// A peripheral with a new name; set connect to keep it.
    virtual void didDiscover(WQTokenPeripheral& peripheral, bool& connect) = 0;
    virtual void didConnected(WQTokenPeripheral& peripheral) = 0;
    virtual void didDisconnected(WQTokenPeripheral& peripheral) = 0;
    /// Fills key with the stored link key text (empty when none).
    virtual void willLoadSK(WQTokenPeripheral& peripheral, std::string& key) = 0;
    /// Fills key with a new link key text; false stops the handshake.
    virtual bool willSyncSK(WQTokenPeripheral& peripheral, std::string& key) = 0;
    /// status: kSessionKeyConfirmed, kSessionKeyNotConfirmed or
    /// kSessionKeyWrongFormat.
    virtual void didConfirmSyncSK(WQTokenPeripheral& peripheral, int& status) = 0;

protected:
    ~WQTokenManagerDelegate() {}
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
