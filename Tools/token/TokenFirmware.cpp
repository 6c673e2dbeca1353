/*
 * Simulates the token's command handling. onWrite reassembles written chunks into a message, reads
 * it as a clear frame or decrypts it under the link key, records it, and answers through execute.
 * The reply is encrypted under the key the command arrived with, then cut into chunks.
 * secureSession moves the link from Clear to Encrypted or AwaitingNewKey, and the first message
 * that decrypts under the derived key moves AwaitingNewKey to Encrypted and stores that key. One
 * mutex guards all state and is released only around the command hook; the drop and reverse faults
 * each apply to a single reply.
 */
#include "TokenFirmware.h"

#include "TokenCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace trevalk
{
namespace Simulator
{

namespace
{
std::string randomDigits(std::size_t count)
{
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += static_cast<char>('0' + digit(device));
    return text;
}

// Only the first line counts, with carriage returns and spaces removed; a missing or unreadable
// file gives empty text, which means there is no current key.
std::string readKeyFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == ' '; }),
               text.end());
    return text;
}

// Replaces the file in one step, so a crash leaves the old key or the new one.
bool writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    // Owner-only permissions because the file holds key text; O_TRUNC discards any temporary file
    // left from an earlier failed attempt.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string line = text + "\n";
    // fsync runs before the rename, so the new contents are on disk before the name points at
    // them; a short write counts as failure.
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Builds reply data with the status byte in front, e.g. reply(kOk, {87}) gives {0, 87}.
Bytes reply(std::uint8_t status, Bytes data = {})
{
    data.insert(data.begin(), status);
    return data;
}
} // namespace

TokenFirmware::TokenFirmware(TokenSettings settings, std::shared_ptr<SecureElement> secureElement)
    : mSettings(std::move(settings)), mSecureElement(std::move(secureElement))
{
    // When no displayed key is configured, six random digits from 0 to 9 are used; the key file,
    // if any, supplies the current key at start.
    if (mSettings.displayedKey.empty())
        mSettings.displayedKey = randomDigits(6);
    if (!mSettings.keyFile.empty())
        mCurrentKey = readKeyFile(mSettings.keyFile);
}

std::vector<Bytes> TokenFirmware::onWrite(const Bytes& chunk)
{
    SeenCommand seen;
    Frame frame;
    std::function<bool(const SeenCommand&)> hook;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::optional<Bytes> message = mAssembler.add(chunk);
        if (!message)
            return {};
        const std::optional<Frame> clear = parseFrame(*message);
        if (clear && clear->code == token::kSecureSession)
        {
            // A secure session may be opened in the clear at any time.
            frame = *clear;
        }
        else if (mLink == Link::Clear)
        {
            if (!clear)
                return {};
            frame = *clear;
        }
        else
        {
            // Outside Clear, anything that is not a clear secure-session frame must both decrypt
            // and parse, or it is dropped without an answer.
            const std::optional<Bytes> plain = decryptMessage(mLinkKey, *message);
            const std::optional<Frame> decrypted = plain ? parseFrame(*plain) : std::nullopt;
            if (!decrypted)
                return {};
            frame = *decrypted;
            seen.keyText = mLinkKey;
            // Only the first message that decrypts under the derived key completes the switch;
            // later messages find the link already Encrypted.
            if (mLink == Link::AwaitingNewKey)
            {
                // The central uses the key derived from the displayed one: confirmed.
                mLink = Link::Encrypted;
                mCurrentKey = mLinkKey;
                storeKey(mCurrentKey);
            }
        }
        seen.code = frame.code;
        seen.payload = frame.payload;
        mSeen.push_back(seen);
        ++mSeenTotal;
        // The record keeps only the latest kSeenKept entries, while mSeenTotal keeps counting;
        // seenCommandsSince relies on both.
        if (mSeen.size() > kSeenKept)
            mSeen.pop_front();
        // A silent token still records the command and still applies the key confirmation above;
        // it only sends nothing.
        if (mSilent)
            return {};
        // The hook is copied so it can run with the lock released, which lets it call back into
        // this object without deadlocking.
        hook = mCommandHook;
    }
    if (hook && !hook(seen))
        return {};

    std::lock_guard<std::mutex> lock(mMutex);
    // The key is captured before execute, so the reply to a clear secure-session command goes out
    // in the clear even though secureSession has just changed mLinkKey.
    const std::string replyKey = seen.keyText;
    Bytes message = buildFrame(frame.code, execute(frame));
    if (!replyKey.empty())
    {
        const std::optional<Bytes> encrypted = encryptMessage(replyKey, message);
        if (!encrypted)
            return {};
        message = *encrypted;
    }
    std::vector<Bytes> chunks = cutIntoChunks(message);
    if (mDropChunk)
    {
        // An index past the last chunk removes nothing, but the fault is still used up.
        if (*mDropChunk < chunks.size())
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(*mDropChunk));
        mDropChunk.reset();
    }
    if (mReverseChunks)
    {
        std::reverse(chunks.begin(), chunks.end());
        mReverseChunks = false;
    }
    return chunks;
}

Bytes TokenFirmware::execute(const Frame& frame)
{
    // A forced status replaces the handling of any command, including secure session, which then
    // leaves the link state unchanged.
    const auto forced = mForcedStatus.find(frame.code);
    if (forced != mForcedStatus.end())
        return reply(forced->second);

    const Bytes& p = frame.payload;
    switch (frame.code)
    {
    case token::kSecureSession:
        return secureSession(p);
    case token::kSerialNumber:
        return reply(token::kOk, mSettings.serialNumber);
    case token::kBattery:
        return reply(token::kOk, {mSettings.battery});
    case token::kFirmwareVersion:
        return reply(token::kOk, {mSettings.firmwareVersion});
    case token::kHardwareVersion:
        return reply(token::kOk, {mSettings.hardwareVersion});
    case token::kPowerOn:
    {
        const Bytes atr = mSecureElement ? mSecureElement->powerOn() : Bytes{};
        return atr.empty() ? reply(token::kSmartcardError) : reply(token::kOk, atr);
    }
    case token::kPowerOff:
        if (mSecureElement)
            mSecureElement->powerOff();
        return reply(token::kOk);
    case token::kCommand55:
        return reply(p.size() == 1 ? token::kOk : token::kInvalidFormat);
    case token::kSetTime:
        if (p.size() != 4)
            return reply(token::kInvalidFormat);
        // Big-endian: the payload {0x00, 0x00, 0x01, 0x02} stores 258.
        mLastTime =
            (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        return reply(token::kOk);
    case token::kTransmit:
    {
        if (!mSecureElement || !mSecureElement->isPowered())
            return reply(token::kSmartcardNotInitialized);
        if (p.size() < 4)
            return reply(token::kInvalidApdu);
        const Bytes response = mSecureElement->transmit(p);
        return response.empty() ? reply(token::kSmartcardError) : reply(token::kOk, response);
    }
    default:
        return reply(token::kUnknownCommand);
    }
}

Bytes TokenFirmware::secureSession(const Bytes& payload)
{
    // Items of [length counting type and value][type][value]: type 0 the key
    // digest, type 1 one byte, type 2 the computer name.
    std::optional<Bytes> digest;
    // Walks length-prefixed items. For example, {3, 0, 0xAA, 0xBB} has length 3, type 0 and digest
    // {0xAA, 0xBB}, after which at moves to 4. The last digest item wins, and a length of 1 gives
    // an empty digest.
    for (std::size_t at = 0; at < payload.size();)
    {
        const std::size_t length = payload[at];
        // A zero length would never advance at, and an item running past the end of the payload is
        // refused.
        if (length == 0 || at + 1 + length > payload.size())
            return reply(token::kInvalidFormat);
        if (payload[at + 1] == 0)
            digest = Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at + 2),
                           payload.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        at += 1 + length;
    }
    if (!digest)
        return reply(token::kInvalidFormat);
    // A digest that matches the stored key resumes the encrypted link at once; with no stored key,
    // every request falls through to the refusal.
    if (!mCurrentKey.empty() && *digest == md5(mCurrentKey))
    {
        mLink = Link::Encrypted;
        mLinkKey = mCurrentKey;
        return reply(token::kOk);
    }
    // Any other digest refuses with kInvalidSessionKey and leaves the link waiting until a message
    // decrypts under the key derived from the displayed key and BLE name.
    mLink = Link::AwaitingNewKey;
    mLinkKey = deriveLinkKey(mSettings.displayedKey, mSettings.bleName);
    return reply(token::kInvalidSessionKey);
}

void TokenFirmware::storeKey(const std::string& keyText)
{
    if (!mSettings.keyFile.empty())
        writeFileAtomically(mSettings.keyFile, keyText);
}

void TokenFirmware::onDisconnect()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAssembler.reset();
}

std::string TokenFirmware::displayedKey() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettings.displayedKey;
}

std::string TokenFirmware::currentKey() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentKey;
}

void TokenFirmware::setCurrentKey(const std::string& keyText)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCurrentKey = keyText;
    storeKey(keyText);
}

std::string TokenFirmware::expectedNewKey() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Computed afresh from the settings, whatever the link state.
    return deriveLinkKey(mSettings.displayedKey, mSettings.bleName);
}

std::optional<std::uint32_t> TokenFirmware::lastTime() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastTime;
}

std::vector<SeenCommand> TokenFirmware::seenCommands() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<SeenCommand>(mSeen.begin(), mSeen.end());
}

std::uint64_t TokenFirmware::seenCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeenTotal;
}

std::vector<SeenCommand> TokenFirmware::seenCommandsSince(std::uint64_t count) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // first is how many early commands the record has already dropped: with 1500 seen and 1024
    // kept it is 476, so a count of 1000 returns the last 500 and a count of 100 returns all 1024.
    const std::uint64_t first = mSeenTotal - mSeen.size();
    const std::uint64_t from = std::max(count, first);
    if (from >= mSeenTotal)
        return {};
    return std::vector<SeenCommand>(mSeen.begin() + static_cast<std::ptrdiff_t>(from - first), mSeen.end());
}

void TokenFirmware::clearSeenCommands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSeen.clear();
    // The total is reset as well, so counts taken before the clear no longer line up with the
    // record.
    mSeenTotal = 0;
}

void TokenFirmware::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSilent = silent;
}

void TokenFirmware::setForcedStatus(std::uint8_t code, std::optional<std::uint8_t> status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (status)
        mForcedStatus[code] = *status;
    else
        mForcedStatus.erase(code);
}

void TokenFirmware::dropChunkOfNextReply(std::size_t index)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDropChunk = index;
}

void TokenFirmware::reverseChunksOfNextReply()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReverseChunks = true;
}

void TokenFirmware::setCommandHook(std::function<bool(const SeenCommand&)> hook)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCommandHook = std::move(hook);
}

} // namespace Simulator
} // namespace trevalk
