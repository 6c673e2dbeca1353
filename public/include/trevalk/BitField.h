// A value of bits, bit 0 the least significant.
#pragma once

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/Logger.h>
#include <trevalk/Stringifiable.h>

#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>

namespace trevalk
{

/// The bits of an unsigned integer value; the answer-to-reset characters
/// derive from BitField<unsigned char>. Copyable.
template <class T> class BitField : public Stringifiable
{
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value,
                  "BitField holds an unsigned integer type");

public:
    BitField() : mLogger("trevalk.BitField"), mValue(0) { clear(); }
    explicit BitField(T value) : mLogger("trevalk.BitField"), mValue(value) {}
    BitField(const BitField& other) = default;
    BitField& operator=(const BitField& other) = default;
    ~BitField() override {}

    T get() const { return mValue; }
    void set(T value) { mValue = value; }
    void clear() { mValue = 0; }

    /// The number of bits of T (8 for unsigned char).
    std::size_t bitCount() const { return std::numeric_limits<T>::digits; }

    /// Whether bit number bit is 1. Throws InvalidParameterException "bit
    /// number out of range" for a number of bitCount() or more.
    bool isSet(std::size_t bit) const
    {
        if (bit >= bitCount())
            TREVALK_THROW(mLogger, 7, InvalidParameterException, "InvalidParameterException",
                          "bit number out of range");
        return ((mValue >> bit) & 1u) != 0;
    }

    /// For each bit from 0 upward, the decimal value of that bit alone ("0"
    /// when clear, its weight 1, 2, 4, ... when set), without separators.
    std::string toString() const override
    {
        std::string text;
        for (std::size_t bit = 0; bit < bitCount(); ++bit)
            text += std::to_string(static_cast<unsigned long long>(mValue & (static_cast<T>(1) << bit)));
        return text;
    }

private:
    Logger mLogger;
    T mValue;
};

} // namespace trevalk
