// The answer-to-reset of a smart card (ISO/IEC 7816-3).
#pragma once

#include "Foundation/Serializable.h"
#include <trevalk/BitField.h>
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

/// An answer-to-reset: TS, T0, up to four levels of interface characters
/// TAi TBi TCi TDi, up to 15 historical bytes and the check character TCK.
/// Made only by Create, which checks the structure and the check character;
/// never changed afterwards. Copies share the optional characters, so copies
/// may be read on any thread.
class Atr : public Serializable
{
public:
    /// A character that announces the interface characters of the next level
    /// in its bits 4 to 7 (TA, TB, TC, TD) and carries a number in bits 0 to 3.
    class InterfaceIndicator : public BitField<unsigned char>
    {
    public:
        InterfaceIndicator() {}
        explicit InterfaceIndicator(unsigned char value) : BitField<unsigned char>(value) {}

        bool announcesTA() const { return isSet(4); }
        bool announcesTB() const { return isSet(5); }
        bool announcesTC() const { return isSet(6); }
        bool announcesTD() const { return isSet(7); }
        /// How many interface characters follow for the next level (0 to 4).
        std::size_t announcedCount() const;
        /// Bits 0 to 3.
        unsigned int lowNibble() const { return get() & 0x0Fu; }
    };

    /// A TDi: announces level i+1 and names a protocol type T.
    class ProtocolIndicator : public InterfaceIndicator
    {
    public:
        ProtocolIndicator() {}
        explicit ProtocolIndicator(unsigned char value) : InterfaceIndicator(value) {}

        /// The protocol type T (bits 0 to 3).
        unsigned int getProtocol() const { return lowNibble(); }
    };

    /// Initial character; stored as received.
    class TS : public BitField<unsigned char>
    {
    public:
        TS() {}
        explicit TS(unsigned char value) : BitField<unsigned char>(value) {}
    };

    /// Format character: TA1..TD1 announced in bits 4 to 7, K in bits 0 to 3.
    class T0 : public InterfaceIndicator
    {
    public:
        T0() {}
        explicit T0(unsigned char value) : InterfaceIndicator(value) {}

        /// K, the number of historical bytes.
        std::size_t getHistoricalByteCount() const { return lowNibble(); }
    };

#define TREVALK_ATR_PLAIN_CHARACTER(NAME)                                                                    \
    class NAME : public BitField<unsigned char>                                                              \
    {                                                                                                        \
    public:                                                                                                  \
        NAME() {}                                                                                            \
        explicit NAME(unsigned char value) : BitField<unsigned char>(value) {}                               \
    }

    /// Interface characters that the parser stores as received.
    TREVALK_ATR_PLAIN_CHARACTER(TA1);
    TREVALK_ATR_PLAIN_CHARACTER(TB1);
    TREVALK_ATR_PLAIN_CHARACTER(TC1);
    TREVALK_ATR_PLAIN_CHARACTER(TA2);
    TREVALK_ATR_PLAIN_CHARACTER(TB2);
    TREVALK_ATR_PLAIN_CHARACTER(TC2);
    TREVALK_ATR_PLAIN_CHARACTER(TA3);
    TREVALK_ATR_PLAIN_CHARACTER(TB3);
    TREVALK_ATR_PLAIN_CHARACTER(TC3);
    TREVALK_ATR_PLAIN_CHARACTER(TA4);
    TREVALK_ATR_PLAIN_CHARACTER(TB4);
    TREVALK_ATR_PLAIN_CHARACTER(TC4);
    /// Check character.
    TREVALK_ATR_PLAIN_CHARACTER(TCK);

#undef TREVALK_ATR_PLAIN_CHARACTER

    class TD1 : public ProtocolIndicator
    {
    public:
        TD1() {}
        explicit TD1(unsigned char value) : ProtocolIndicator(value) {}
    };

    class TD2 : public ProtocolIndicator
    {
    public:
        TD2() {}
        explicit TD2(unsigned char value) : ProtocolIndicator(value) {}
    };

    class TD3 : public ProtocolIndicator
    {
    public:
        TD3() {}
        explicit TD3(unsigned char value) : ProtocolIndicator(value) {}
    };

    /// The last interface character: there is no level 5, so bits 4 to 7 must be 0.
    class TD4 : public ProtocolIndicator
    {
    public:
        TD4();
        /// Throws InvalidDataException "does not support interface characters
        /// with index greater than 4" when any of bits 4 to 7 is set.
        explicit TD4(unsigned char value);
        TD4(const TD4& other) = default;
        TD4& operator=(const TD4& other) = default;
        ~TD4() override;

    private:
        Logger mLogger;
    };

    /// Parses the bytes from begin up to end. Bytes after the answer-to-reset
    /// are ignored. Throws LengthException "invalid buffer size ('" n "').
    /// Expected at least " J "." when fewer bytes are there than the
    /// characters announced so far need, InvalidDataException for a TD4 that
    /// announces a fifth level or for a wrong TCK.
    static Atr Create(const unsigned char* begin, const unsigned char* end);
    /// Create over the string's bytes.
    static Atr Create(const std::string& bytes);
    /// Create over length bytes at data.
    static Atr Create(const unsigned char* data, std::size_t length);

    Atr(const Atr& other);
    Atr& operator=(const Atr& other) = delete;
    ~Atr() override;

    /// Fills all length bytes of buffer with 0 and writes the answer-to-reset
    /// from its start; returns serializedSize(). Throws LengthException
    /// "buffer too small" (writing nothing) when length < serializedSize().
    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override;
    /// Replaces the content of data with the answer-to-reset; returns its length.
    std::size_t serializeTo(std::string& data) const override;
    /// The number of bytes from TS up to TCK (or the last historical byte).
    std::size_t serializedSize() const override;

    /// The exclusive-or of every encoded byte except the first (TS) and the
    /// last: for an answer-to-reset with TCK the value TCK must have. Throws
    /// InternalErrorException "internal error on atr serialization" when the
    /// encoding is shorter than 3 bytes.
    TCK calculateTck() const;

    TS getTS() const;
    T0 getT0() const;

    /// Each getter yields a character of value 0 when the character is absent.
    TA1 getTA1() const;
    TB1 getTB1() const;
    TC1 getTC1() const;
    TD1 getTD1() const;
    TA2 getTA2() const;
    TB2 getTB2() const;
    TC2 getTC2() const;
    TD2 getTD2() const;
    TA3 getTA3() const;
    TB3 getTB3() const;
    TC3 getTC3() const;
    TD3 getTD3() const;
    TA4 getTA4() const;
    TB4 getTB4() const;
    TC4 getTC4() const;
    TD4 getTD4() const;
    TCK getTCK() const;

    bool hasTA1() const;
    bool hasTB1() const;
    bool hasTC1() const;
    bool hasTD1() const;
    bool hasTA2() const;
    bool hasTB2() const;
    bool hasTC2() const;
    bool hasTD2() const;
    bool hasTA3() const;
    bool hasTB3() const;
    bool hasTC3() const;
    bool hasTD3() const;
    bool hasTA4() const;
    bool hasTB4() const;
    bool hasTC4() const;
    bool hasTD4() const;
    bool hasTCK() const;

    /// A copy of the historical bytes (0 to 15).
    std::string getHistoricalBytes() const;
    /// The protocol types of the TDi present ({0} when there is no TD1),
    /// without T=15, which only announces global interface characters.
    std::set<unsigned int> getProtocols() const;

private:
    Atr();

    /// The protocol types of the TDi present ({0} when there is no TD1),
    /// T=15 included.
    std::set<unsigned int> indicatedProtocols() const;

    template <class A, class B, class C, class D> struct Level
    {
        Poco::SharedPtr<A> ta;
        Poco::SharedPtr<B> tb;
        Poco::SharedPtr<C> tc;
        Poco::SharedPtr<D> td;
    };

    template <class A, class B, class C, class D>
    static void readLevel(const InterfaceIndicator& announcing, const unsigned char*& position,
                          Level<A, B, C, D>& level);
    template <class A, class B, class C, class D>
    static void appendLevel(const Level<A, B, C, D>& level, std::string& data);

    Logger mLogger;
    TS mTS;
    T0 mT0;
    Level<TA1, TB1, TC1, TD1> mLevel1;
    Level<TA2, TB2, TC2, TD2> mLevel2;
    Level<TA3, TB3, TC3, TD3> mLevel3;
    Level<TA4, TB4, TC4, TD4> mLevel4;
    std::string mHistoricalBytes;
    Poco::SharedPtr<TCK> mTCK;
    std::size_t mLength;
};

/// Writes the encoding as hex text ("3B 80 80 01 01"): the value of an Atr
/// on a log line.
std::ostream& operator<<(std::ostream& out, const Atr& atr);

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
