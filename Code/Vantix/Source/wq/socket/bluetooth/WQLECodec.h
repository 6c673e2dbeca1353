// Cuts token messages into numbered BLE chunks and reassembles them.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{
namespace Codec
{

/// Chunk 0 is [0x00][length low][length high][first C-3 message bytes]; chunk k
/// is [k][next C-1 message bytes]. Failures are a false result and one line on
/// the standard error stream. Not locked: decode runs on the notification
/// thread, encode on the sender's, and the two share no state.
class WQLECodec
{
public:
    /// The most chunks that one index byte can number (indexes 0 to 255).
    static constexpr std::size_t kMaxChunks = 256;
    /// The length field is 16 bits wide.
    static constexpr std::size_t kMaxMessage = 0xFFFF;

    WQLECodec();
    virtual ~WQLECodec();

    /// Appends the numbered stream of message to output (expected empty).
    /// Refuses a message longer than 65535 bytes or one that needs more than
    /// 256 chunks of chunkSize, and a chunk size outside 4 to 255.
    virtual bool encode(const std::vector<std::uint8_t>& message, std::vector<std::uint8_t>& output,
                        std::uint8_t chunkSize);
    /// Replaces frames with the chunks of message.
    virtual bool encodeFrames(const std::vector<std::uint8_t>& message,
                              std::list<std::vector<std::uint8_t>>& frames, std::uint8_t chunkSize);
    /// Takes one received chunk. False when it is refused; true when accepted,
    /// and then output holds the whole message if this chunk completed it (it
    /// is left untouched otherwise).
    virtual bool decode(const std::vector<std::uint8_t>& chunk, std::vector<std::uint8_t>& output);
    /// Drops any message in progress.
    void reset();
    /// Whether a message is in progress: its chunk 0 was accepted and it is
    /// not complete yet.
    bool collecting() const { return mLastIndex >= 0; }

private:
    int mLastIndex;
    std::size_t mExpectedLength;
    std::vector<std::uint8_t> mBuffer;
};

} // namespace Codec
} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
