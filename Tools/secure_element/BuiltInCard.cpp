/*
 * Simulates a card holding a map from file id to contents. transmit takes the one mutex, counts
 * the command, refuses commands while unpowered or with class FF, and dispatches on the
 * instruction byte to private handlers that run under the same lock. select sets mSelectedFile,
 * where -1 means nothing readable, and readBinary reads from it. Powering on or off clears the
 * selection.
 */
#include "BuiltInCard.h"

#include <algorithm>
#include <random>

namespace trevalk
{
namespace Simulator
{

const Bytes BuiltInCard::kAtr = {0x3B, 0x88, 0x80, 0x01, 0x54, 0x52, 0x45,
                                 0x56, 0x41, 0x4C, 0x4B, 0x31, 0x6B};
const Bytes BuiltInCard::kApplicationId = {0xF0, 0x74, 0x72, 0x65, 0x76, 0x61, 0x6C, 0x6B};
const Bytes BuiltInCard::kDirFile = {0x61, 0x0C, 0x4F, 0x08, 0xF0, 0x74, 0x72,
                                     0x65, 0x76, 0x61, 0x6C, 0x6B, 0x50, 0x00};

namespace
{
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint16_t kMasterFile = 0x3F00;

/// The fields of a command APDU in short or extended form; valid is false when
/// the bytes fit no ISO 7816-4 case.
struct Command
{
    bool valid = false;
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    std::size_t le = 0;
};

// The length picks the case. 4 bytes means no data and no Le; 5 bytes means a short Le, where 00
// means 256; a nonzero fifth byte is a short Lc with an optional one-byte Le; a zero fifth byte
// starts the extended form. For example, 00 B0 00 00 00 gives Le 256.
Command parse(const Bytes& b)
{
    Command c;
    const std::size_t n = b.size();
    if (n < 4)
        return c;
    c.cla = b[0];
    c.ins = b[1];
    c.p1 = b[2];
    c.p2 = b[3];
    if (n == 4)
    {
        c.valid = true;
        return c;
    }
    if (n == 5)
    {
        c.hasLe = true;
        c.le = b[4] == 0 ? 256 : b[4];
        c.valid = true;
        return c;
    }
    if (b[4] != 0)
    {
        const std::size_t lc = b[4];
        // With Lc 2 the APDU must be 7 bytes (no Le) or 8 bytes (with Le).
        if (n != 5 + lc && n != 6 + lc)
            return c;
        c.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        if (n == 6 + lc)
        {
            c.hasLe = true;
            c.le = b[n - 1] == 0 ? 256 : b[n - 1];
        }
        c.valid = true;
        return c;
    }
    // A zero fifth byte needs at least two more bytes, so 5 or 6 bytes starting that way are
    // invalid.
    if (n < 7)
        return c;
    const std::size_t first = (b[5] << 8) | b[6];
    if (n == 7)
    {
        c.hasLe = true;
        c.le = first == 0 ? 65536 : first;
        c.valid = true;
        return c;
    }
    const std::size_t lc = first == 0 ? 65536 : first;
    // The extended Le takes two bytes, hence 9 + lc. An Lc of 0 is taken as 65536 and then needs
    // that many data bytes.
    if (n != 7 + lc && n != 9 + lc)
        return c;
    c.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
    if (n == 9 + lc)
    {
        const std::size_t le = (b[n - 2] << 8) | b[n - 1];
        c.hasLe = true;
        c.le = le == 0 ? 65536 : le;
    }
    c.valid = true;
    return c;
}

Bytes status(std::uint16_t sw)
{
    return withStatus({}, sw);
}
} // namespace

BuiltInCard::BuiltInCard()
{
    // At 300 bytes the file is longer than one 256-byte short read, so reading it whole needs a
    // second READ BINARY at offset 256.
    Bytes counting(300);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    mFiles[0x2F00] = kDirFile;
    mFiles[0x0101] = counting;
}

Bytes BuiltInCard::powerOn()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPowered = true;
    // Power-on also clears the selection, so any earlier SELECT is forgotten.
    mSelectedFile = -1;
    return kAtr;
}

void BuiltInCard::powerOff()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPowered = false;
    mSelectedFile = -1;
}

bool BuiltInCard::isPowered() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPowered;
}

std::size_t BuiltInCard::transmitCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mTransmitCount;
}

Bytes BuiltInCard::transmit(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Every call is counted, including ones refused below.
    ++mTransmitCount;
    if (!mPowered)
        return status(sw::kConditionsNotSatisfied);
    if (bytes.size() < 4)
        return status(sw::kWrongLength);
    if (bytes[0] == 0xFF)
        return status(sw::kClassNotSupported);
    // Only the instruction byte is looked at here; each handler parses the whole APDU again.
    switch (bytes[1])
    {
    case kInsSelect:
        return select(bytes);
    case kInsReadBinary:
        return readBinary(bytes);
    case kInsGetChallenge:
        return getChallenge(bytes);
    default:
        return status(sw::kInstructionNotSupported);
    }
}

Bytes BuiltInCard::select(const Bytes& bytes)
{
    const Command c = parse(bytes);
    if (!c.valid)
        return status(sw::kWrongLength);
    // Selecting by name needs an exact match of the data. It clears the file selection, so READ
    // BINARY then answers 69 86.
    if (c.p1 == 0x04)
    {
        if (c.data != kApplicationId)
            return status(sw::kFileNotFound);
        mSelectedFile = -1;
        return status(sw::kOk);
    }
    // P1 00 and P1 02 are both handled as selection by file id.
    if (c.p1 != 0x00 && c.p1 != 0x02)
        return status(sw::kWrongParameters);
    if (c.data.size() != 2)
        return status(sw::kWrongLength);
    // The file id is big-endian: data 2F 00 gives 0x2F00.
    const std::uint16_t fid = static_cast<std::uint16_t>((c.data[0] << 8) | c.data[1]);
    if (fid == kMasterFile)
    {
        mSelectedFile = -1;
        return status(sw::kOk);
    }
    if (mFiles.count(fid) == 0)
        return status(sw::kFileNotFound);
    mSelectedFile = fid;
    return status(sw::kOk);
}

Bytes BuiltInCard::readBinary(const Bytes& bytes)
{
    const Command c = parse(bytes);
    if (!c.valid || !c.data.empty())
        return status(sw::kWrongLength);
    // A P1 with bit 7 set is refused, which limits offsets to 15 bits (at most 0x7FFF).
    if (c.p1 & 0x80)
        return status(sw::kWrongParameters);
    if (mSelectedFile < 0)
        return status(sw::kNoFileSelected);
    const Bytes& file = mFiles.at(static_cast<std::uint16_t>(mSelectedFile));
    // The offset is P1 then P2: P1 01, P2 00 gives 256.
    const std::size_t offset = (static_cast<std::size_t>(c.p1) << 8) | c.p2;
    // An offset equal to the file size is accepted and returns no data.
    if (offset > file.size())
        return status(sw::kOffsetOutsideFile);
    // Without Le, up to 256 bytes are returned.
    const std::size_t wanted = c.hasLe ? c.le : 256;
    // At offset 256 in the 300-byte file with Le 100, count = min(100, 44) = 44, so 62 82 follows.
    // With Le 00 (256) the status is 90 00 instead.
    const std::size_t count = std::min(wanted, file.size() - offset);
    Bytes data(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    // Fewer bytes than an explicit Le asked for: end of file reached.
    const bool shortRead = count < wanted && c.hasLe && c.le != 256 && c.le != 65536;
    return withStatus(std::move(data), shortRead ? 0x6282 : sw::kOk);
}

Bytes BuiltInCard::getChallenge(const Bytes& bytes)
{
    const Command c = parse(bytes);
    // Le must be present and at most 256, so an extended Le above 256 is refused.
    if (!c.valid || !c.data.empty() || !c.hasLe || c.le > 256)
        return status(sw::kWrongLength);
    if (c.p1 != 0 || c.p2 != 0)
        return status(sw::kWrongParameters);
    // The generator is seeded once per thread and then kept.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes challenge(c.le);
    for (auto& b : challenge)
        b = static_cast<std::uint8_t>(byte(generator));
    return withStatus(std::move(challenge), sw::kOk);
}

} // namespace Simulator
} // namespace trevalk
