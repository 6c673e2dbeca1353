/*
 * Parses an answer-to-reset byte by byte into typed characters, and writes it back in the same
 * order. Create reads TS and T0, then each level that the preceding indicator announces, then the
 * K historical bytes and, unless T=0 alone is indicated, TCK. Before each of those reads it checks
 * the buffer against a running minimum. Optional characters are held in shared pointers, so an
 * absent one is null and its getter returns a default-constructed character. calculateTck XORs the
 * encoding rebuilt by serializeTo, so the check runs only after every character is stored.
 */
#include "Smartcard/Atr.h"

#include "Foundation/StringFunctions.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <cstring>
#include <ostream>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

namespace
{
const char* const LOGGER_NAME = "trevalk.Smartcard.iso7816.Atr";

/// T=15 is no transmission protocol: it only announces global interface
/// characters.
const unsigned int GLOBAL_INTERFACE_BYTES = 15;

// available and minimum are both in bytes; the message reports both numbers.
void checkAvailable(const Logger& logger, std::size_t available, std::size_t minimum)
{
    if (available < minimum)
        TREVALK_THROW(logger, 7, LengthException, "LengthException",
                      "invalid buffer size ('" + std::to_string(available) + "'). Expected at least " +
                          std::to_string(minimum) + ".");
}

template <class C> bool present(const Poco::SharedPtr<C>& character)
{
    return !character.isNull();
}

// An absent character yields a default-constructed one, which the getters document as value 0.
template <class C> C valueOf(const Poco::SharedPtr<C>& character)
{
    return character.isNull() ? C() : *character;
}

// Absent characters add nothing, so the output keeps only the bytes that were read.
template <class C> void appendIfPresent(const Poco::SharedPtr<C>& character, std::string& data)
{
    if (!character.isNull())
        data.push_back(static_cast<char>(character->get()));
}
} // namespace

// Counts the set bits among 4 to 7; for example, 0x95 gives 2 (TA and TD).
std::size_t Atr::InterfaceIndicator::announcedCount() const
{
    return (announcesTA() ? 1u : 0u) + (announcesTB() ? 1u : 0u) + (announcesTC() ? 1u : 0u) +
           (announcesTD() ? 1u : 0u);
}

Atr::TD4::TD4() : mLogger(LOGGER_NAME) {}

// Bits 4 to 7 would announce a fifth level, which has no storage, so any of them set is refused
// here during parsing.
Atr::TD4::TD4(unsigned char value) : ProtocolIndicator(value), mLogger(LOGGER_NAME)
{
    if (announcedCount() != 0)
        TREVALK_THROW(mLogger, 7, InvalidDataException, "InvalidDataException",
                      "does not support interface characters with index greater than 4");
}

Atr::TD4::~TD4() {}

Atr::Atr() : mLogger(LOGGER_NAME), mLength(0) {}

// Copies share the character pointers rather than the characters; nothing changes them after
// Create.
Atr::Atr(const Atr& other) = default;

Atr::~Atr() {}

// Reads the announced characters in the order TA, TB, TC, TD from consecutive bytes, advancing the
// caller's position. The caller must have checked that enough bytes remain.
template <class A, class B, class C, class D>
void Atr::readLevel(const InterfaceIndicator& announcing, const unsigned char*& position,
                    Level<A, B, C, D>& level)
{
    if (announcing.announcesTA())
        level.ta = new A(*position++);
    if (announcing.announcesTB())
        level.tb = new B(*position++);
    if (announcing.announcesTC())
        level.tc = new C(*position++);
    if (announcing.announcesTD())
        level.td = new D(*position++);
}

template <class A, class B, class C, class D>
void Atr::appendLevel(const Level<A, B, C, D>& level, std::string& data)
{
    appendIfPresent(level.ta, data);
    appendIfPresent(level.tb, data);
    appendIfPresent(level.tc, data);
    appendIfPresent(level.td, data);
}

Atr Atr::Create(const unsigned char* begin, const unsigned char* end)
{
    Logger logger(LOGGER_NAME);
    TREVALK_METHOD_TRACER(logger, "trevalk::Smartcard::iso7816::Atr::Create");

    const std::size_t available = static_cast<std::size_t>(end - begin);
    // TS and T0 are needed before any announcement can be read.
    checkAvailable(logger, available, 2);

    Atr atr;
    const unsigned char* position = begin;
    atr.mTS = TS(*position++);
    atr.mT0 = T0(*position++);

    // Each level's characters are counted in before they are read, so a short
    // buffer is reported with the minimum known at that level.
    std::size_t minimum = 2 + atr.mT0.getHistoricalByteCount() + atr.mT0.announcedCount();
    checkAvailable(logger, available, minimum);
    readLevel(atr.mT0, position, atr.mLevel1);

    // Each TDi that is present announces the next level, so the levels are read in sequence.
    if (present(atr.mLevel1.td))
    {
        minimum += atr.mLevel1.td->announcedCount();
        checkAvailable(logger, available, minimum);
        readLevel(*atr.mLevel1.td, position, atr.mLevel2);
    }
    if (present(atr.mLevel2.td))
    {
        minimum += atr.mLevel2.td->announcedCount();
        checkAvailable(logger, available, minimum);
        readLevel(*atr.mLevel2.td, position, atr.mLevel3);
    }
    if (present(atr.mLevel3.td))
    {
        minimum += atr.mLevel3.td->announcedCount();
        checkAvailable(logger, available, minimum);
        // Building TD4 throws when it announces more characters.
        readLevel(*atr.mLevel3.td, position, atr.mLevel4);
    }

    // The historical bytes were counted into minimum at the start, so this copy stays inside the
    // buffer.
    const std::size_t historicalCount = atr.mT0.getHistoricalByteCount();
    atr.mHistoricalBytes.assign(reinterpret_cast<const char*>(position), historicalCount);
    position += historicalCount;

    // TCK is absent only when T=0 alone is indicated. The decision is taken on
    // the protocols as indicated, T=15 still among them: dropping T=15 first
    // would take "T=0 and T=15" for "T=0 only" and lose the TCK of such an
    // answer-to-reset.
    const std::set<unsigned int> indicated = atr.indicatedProtocols();
    if (indicated != std::set<unsigned int>{0})
    {
        // Example "3B 80 80 01 01": TD1 names T=0 and TD2 names T=1, so the indicated set is {0,
        // 1}; a TCK is expected, and the minimum rises from 4 to 5.
        minimum += 1;
        checkAvailable(logger, available, minimum);
        atr.mTCK = new TCK(*position++);
    }

    // Counts only the bytes consumed, so any trailing bytes beyond the answer-to-reset are
    // excluded.
    atr.mLength = static_cast<std::size_t>(position - begin);

    // For the example, 0x80 ^ 0x80 ^ 0x01 gives 0x01, which matches the stored TCK.
    if (present(atr.mTCK) && atr.mTCK->get() != atr.calculateTck().get())
        TREVALK_THROW(logger, 7, InvalidDataException, "InvalidDataException",
                      "atr checksum character (tck) is invalid");
    TREVALK_LOG_RETURN(logger, "Atr", atr);
    return atr;
}

Atr Atr::Create(const std::string& bytes)
{
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    return Create(begin, begin + bytes.size());
}

Atr Atr::Create(const unsigned char* data, std::size_t length)
{
    // A length of 0 builds an empty string without reading data, which then fails the check for 2
    // bytes.
    const std::string bytes =
        length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
    return Create(bytes);
}

std::size_t Atr::serializeTo(unsigned char* buffer, std::size_t length) const
{
    // The length is checked before anything is written, so a short buffer is left untouched.
    if (length < mLength)
        TREVALK_THROW(mLogger, 7, LengthException, "LengthException", "buffer too small");
    std::string data;
    serializeTo(data);
    // Bytes past the encoding are left as 0.
    std::memset(buffer, 0, length);
    std::memcpy(buffer, data.data(), data.size());
    return data.size();
}

std::size_t Atr::serializeTo(std::string& data) const
{
    data.clear();
    data.reserve(mLength);
    data.push_back(static_cast<char>(mTS.get()));
    data.push_back(static_cast<char>(mT0.get()));
    appendLevel(mLevel1, data);
    appendLevel(mLevel2, data);
    appendLevel(mLevel3, data);
    appendLevel(mLevel4, data);
    data.append(mHistoricalBytes);
    appendIfPresent(mTCK, data);
    return data.size();
}

std::size_t Atr::serializedSize() const
{
    return mLength;
}

Atr::TCK Atr::calculateTck() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::iso7816::Atr::calculateTck");
    // The encoding is rebuilt from the stored characters, so the TCK byte itself is the last byte.
    const std::string data = serialize();
    // Create calls this only when a TCK is present, which requires a TD1, so the encoding is at
    // least 4 bytes there.
    if (data.size() < 3)
        TREVALK_THROW(mLogger, 7, InternalErrorException, "InternalErrorException",
                      "internal error on atr serialization");
    unsigned char check = 0;
    // XORs indices 1 to size minus 2: from T0 up to the byte before the last.
    for (std::size_t index = 1; index + 1 < data.size(); ++index)
        check ^= static_cast<unsigned char>(data[index]);
    const TCK tck(check);
    TREVALK_RETURN(mLogger, "Atr::TCK", tck);
}

std::set<unsigned int> Atr::indicatedProtocols() const
{
    // A set, so two levels that name the same protocol count once.
    std::set<unsigned int> protocols;
    if (present(mLevel1.td))
        protocols.insert(mLevel1.td->getProtocol());
    if (present(mLevel2.td))
        protocols.insert(mLevel2.td->getProtocol());
    if (present(mLevel3.td))
        protocols.insert(mLevel3.td->getProtocol());
    if (present(mLevel4.td))
        protocols.insert(mLevel4.td->getProtocol());
    // With no TDi at all, T=0 is the default protocol.
    if (protocols.empty())
        protocols.insert(0);
    return protocols;
}

std::set<unsigned int> Atr::getProtocols() const
{
    std::set<unsigned int> protocols = indicatedProtocols();
    // A card whose only TDi names T=15 ends up with an empty set here.
    protocols.erase(GLOBAL_INTERFACE_BYTES);
    return protocols;
}

std::string Atr::getHistoricalBytes() const
{
    return mHistoricalBytes;
}

Atr::TS Atr::getTS() const
{
    return mTS;
}

Atr::T0 Atr::getT0() const
{
    return mT0;
}

Atr::TA1 Atr::getTA1() const
{
    return valueOf(mLevel1.ta);
}
Atr::TB1 Atr::getTB1() const
{
    return valueOf(mLevel1.tb);
}
Atr::TC1 Atr::getTC1() const
{
    return valueOf(mLevel1.tc);
}
Atr::TD1 Atr::getTD1() const
{
    return valueOf(mLevel1.td);
}
Atr::TA2 Atr::getTA2() const
{
    return valueOf(mLevel2.ta);
}
Atr::TB2 Atr::getTB2() const
{
    return valueOf(mLevel2.tb);
}
Atr::TC2 Atr::getTC2() const
{
    return valueOf(mLevel2.tc);
}
Atr::TD2 Atr::getTD2() const
{
    return valueOf(mLevel2.td);
}
Atr::TA3 Atr::getTA3() const
{
    return valueOf(mLevel3.ta);
}
Atr::TB3 Atr::getTB3() const
{
    return valueOf(mLevel3.tb);
}
Atr::TC3 Atr::getTC3() const
{
    return valueOf(mLevel3.tc);
}
Atr::TD3 Atr::getTD3() const
{
    return valueOf(mLevel3.td);
}
Atr::TA4 Atr::getTA4() const
{
    return valueOf(mLevel4.ta);
}
Atr::TB4 Atr::getTB4() const
{
    return valueOf(mLevel4.tb);
}
Atr::TC4 Atr::getTC4() const
{
    return valueOf(mLevel4.tc);
}
Atr::TD4 Atr::getTD4() const
{
    return valueOf(mLevel4.td);
}
Atr::TCK Atr::getTCK() const
{
    return valueOf(mTCK);
}

bool Atr::hasTA1() const
{
    return present(mLevel1.ta);
}
bool Atr::hasTB1() const
{
    return present(mLevel1.tb);
}
bool Atr::hasTC1() const
{
    return present(mLevel1.tc);
}
bool Atr::hasTD1() const
{
    return present(mLevel1.td);
}
bool Atr::hasTA2() const
{
    return present(mLevel2.ta);
}
bool Atr::hasTB2() const
{
    return present(mLevel2.tb);
}
bool Atr::hasTC2() const
{
    return present(mLevel2.tc);
}
bool Atr::hasTD2() const
{
    return present(mLevel2.td);
}
bool Atr::hasTA3() const
{
    return present(mLevel3.ta);
}
bool Atr::hasTB3() const
{
    return present(mLevel3.tb);
}
bool Atr::hasTC3() const
{
    return present(mLevel3.tc);
}
bool Atr::hasTD3() const
{
    return present(mLevel3.td);
}
bool Atr::hasTA4() const
{
    return present(mLevel4.ta);
}
bool Atr::hasTB4() const
{
    return present(mLevel4.tb);
}
bool Atr::hasTC4() const
{
    return present(mLevel4.tc);
}
bool Atr::hasTD4() const
{
    return present(mLevel4.td);
}
bool Atr::hasTCK() const
{
    return present(mTCK);
}

// Uses the space-separated upper-case form that decodeHexString reads back.
std::ostream& operator<<(std::ostream& out, const Atr& atr)
{
    return out << encodeHexString(atr.serialize());
}

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
