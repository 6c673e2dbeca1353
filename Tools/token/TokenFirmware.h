// What a token does with the messages its central writes: it reassembles the
// chunks, answers each command frame with a reply frame (the command's code,
// a status byte, the reply data) cut into notifications, keeps the secure
// session and its link key, and hands APDUs to its secure element.
#pragma once

#include "SecureElement.h"
#include "TokenWire.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trevalk
{
namespace Simulator
{

struct TokenSettings
{
    /// The BLE name; the salt of the link key derivation.
    std::string bleName = "VTX-0001";
    /// The session key the token displays; empty picks six random digits.
    std::string displayedKey;
    /// Where the confirmed link key text is kept (owner-only file); empty keeps
    /// it in memory only. A key already in the file is the current key.
    std::string keyFile;
    Bytes serialNumber = {0x56, 0x54, 0x58, 0x30, 0x30, 0x30, 0x31};
    std::uint8_t firmwareVersion = 0x21;
    std::uint8_t hardwareVersion = 0x10;
    std::uint8_t battery = 87;
};

/// One command as the token received it.
struct SeenCommand
{
    std::uint8_t code = 0;
    Bytes payload;
    /// The key text the message was encrypted under; empty when it came in the clear.
    std::string keyText;
};

/// Command codes and reply statuses of the token link.
namespace token
{
constexpr std::uint8_t kSetTime = 0x10;
constexpr std::uint8_t kTransmit = 0x15;
constexpr std::uint8_t kFirmwareVersion = 0x20;
constexpr std::uint8_t kHardwareVersion = 0x25;
constexpr std::uint8_t kSerialNumber = 0x30;
constexpr std::uint8_t kBattery = 0x35;
constexpr std::uint8_t kPowerOn = 0x45;
constexpr std::uint8_t kPowerOff = 0x50;
constexpr std::uint8_t kCommand55 = 0x55;
constexpr std::uint8_t kSecureSession = 0x65;

constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kUnknownCommand = 1;
constexpr std::uint8_t kSmartcardError = 2;
constexpr std::uint8_t kSmartcardNotInitialized = 3;
constexpr std::uint8_t kInvalidApdu = 8;
constexpr std::uint8_t kInvalidFormat = 9;
constexpr std::uint8_t kInvalidSessionKey = 10;
} // namespace token

/// Thread-safe: onWrite runs on the GATT server's thread, the rest anywhere.
class TokenFirmware
{
public:
    TokenFirmware(TokenSettings settings, std::shared_ptr<SecureElement> secureElement);

    /// Takes one value written to the write characteristic; returns the
    /// notifications that answer it, in order (none while a message is
    /// incomplete or when the message gets no answer).
    std::vector<Bytes> onWrite(const Bytes& chunk);
    /// The link went down: a message in progress is dropped. The secure
    /// session and its key survive, as the central keeps them too.
    void onDisconnect();

    std::string displayedKey() const;
    /// The link key text the token accepts in a secure session; empty when none.
    std::string currentKey() const;
    void setCurrentKey(const std::string& keyText);
    /// The key that a new link must use after a refused secure session.
    std::string expectedNewKey() const;
    /// The time value of the last set-time command.
    std::optional<std::uint32_t> lastTime() const;

    /// How many commands the record keeps: the latest ones, so that a token
    /// that runs for hours keeps its cost and memory flat.
    static constexpr std::size_t kSeenKept = 1024;
    /// The latest commands received (at most kSeenKept), oldest first.
    std::vector<SeenCommand> seenCommands() const;
    /// How many commands were received since construction (or the last clear).
    std::uint64_t seenCount() const;
    /// The commands received after the first count ones, as far as the record
    /// still keeps them.
    std::vector<SeenCommand> seenCommandsSince(std::uint64_t count) const;
    void clearSeenCommands();

    // Fault injection.
    /// Answers nothing at all.
    void setSilent(bool silent);
    /// Answers code with only the given status byte (nothing: back to normal).
    void setForcedStatus(std::uint8_t code, std::optional<std::uint8_t> status);
    /// Leaves out chunk index of the next reply.
    void dropChunkOfNextReply(std::size_t index);
    /// Sends the chunks of the next reply in reverse order.
    void reverseChunksOfNextReply();
    /// Called with each command before it is answered, outside the token's
    /// lock; returning false keeps the answer back (to leave range mid-command).
    void setCommandHook(std::function<bool(const SeenCommand&)> hook);

private:
    enum class Link
    {
        Clear,
        Encrypted,
        AwaitingNewKey
    };

    std::optional<Bytes> answer(const Frame& frame);
    Bytes secureSession(const Bytes& payload);
    Bytes execute(const Frame& frame);
    void storeKey(const std::string& keyText);

    mutable std::mutex mMutex;
    TokenSettings mSettings;
    std::shared_ptr<SecureElement> mSecureElement;
    ChunkAssembler mAssembler;
    Link mLink = Link::Clear;
    std::string mCurrentKey;
    std::string mLinkKey;
    std::optional<std::uint32_t> mLastTime;
    std::deque<SeenCommand> mSeen;
    std::uint64_t mSeenTotal = 0;

    bool mSilent = false;
    std::map<std::uint8_t, std::uint8_t> mForcedStatus;
    std::optional<std::size_t> mDropChunk;
    bool mReverseChunks = false;
    std::function<bool(const SeenCommand&)> mCommandHook;
};

} // namespace Simulator
} // namespace trevalk
