// A Bluetooth UUID, 16-bit or 128-bit, as the attribute server stores and sends it.
// Its hex text is written apart from the platform's GUID text so that each checks the other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trevalk
{
namespace Simulator
{

using Bytes = std::vector<std::uint8_t>;

class Uuid
{
public:
    /// The 16-bit UUID 0x0000.
    Uuid();
    static Uuid fromShort(std::uint16_t value);
    /// Reads "A63928C5-F337-4181-9412-09B8A6D8826F", with or without braces, either
    /// case. Throws std::invalid_argument for any other text.
    static Uuid parse(const std::string& text);

    /// From the ATT form: 2 bytes, or 16 bytes little-endian. Throws
    /// std::invalid_argument for any other size.
    static Uuid fromAttBytes(const std::uint8_t* data, std::size_t size);

    bool isShort() const { return mShort; }
    std::uint16_t shortValue() const { return mShortValue; }

    /// The UUID as ATT carries it: 2 bytes, or 16 bytes little-endian.
    Bytes attBytes() const;
    /// "2902" or "{A63928C5-F337-4181-9412-09B8A6D8826F}".
    std::string toString() const;

    bool operator==(const Uuid& other) const;
    bool operator!=(const Uuid& other) const { return !(*this == other); }

private:
    bool mShort;
    std::uint16_t mShortValue;
    std::array<std::uint8_t, 16> mCanonical; // big-endian, as written
};

} // namespace Simulator
} // namespace trevalk
