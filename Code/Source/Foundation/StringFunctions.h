// Text helpers of the driver's configuration and the log: hex text to bytes
// and back, text to pieces, a stored text made fit for a log line. Every hex
// digit the system writes comes from here.
#pragma once

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace trevalk
{

/// The bytes that hex text stands for, two digits a byte, high nibble first
/// ("3B 8F" and "3b8f" both give 0x3B 0x8F). Spaces, tabs, carriage returns
/// and line feeds are skipped wherever they stand. Throws Poco's
/// DataFormatException for any other character and for an odd number of
/// digits; an empty or blank text gives no bytes.
std::string decodeHexString(std::string text);

/// bytes as hex text, two upper-case digits a byte with one space between
/// bytes ("3B 8F"; no bytes give ""): the form decodeHexString reads back.
std::string encodeHexString(const std::string& bytes);

/// The letters the hex helpers write for the digits 10 to 15.
enum class HexCase
{
    Upper, ///< "A" to "F"
    Lower  ///< "a" to "f"
};

/// Appends byte to text as two hex digits, high nibble first (0x0A gives
/// "0A"). Writes nowhere else, so that a key's digits stand in text only.
void appendHexByte(std::string& text, unsigned char byte, HexCase letters = HexCase::Upper);

/// value as hex digits, high digit first, no prefix: as many as the value
/// needs, and leading zeros up to minDigits (0x3E5 gives "3E5", with
/// minDigits 4 "03E5"; 0 gives "0").
std::string encodeHexNumber(std::uint64_t value, std::size_t minDigits = 1, HexCase letters = HexCase::Upper);

/// The pieces of text between delimiters, in order: n delimiters give n + 1
/// pieces, empty ones included (an empty text gives one empty piece);
/// nothing is trimmed.
Poco::SharedPtr<std::list<std::string>> splitString(const std::string& text, char delimiter);

/// text as a log line may echo it: a backslash is doubled, a line feed,
/// carriage return and tab become a backslash and 'n', 'r' or 't', every
/// other control byte (below 0x20, and 0x7F) a backslash, 'x' and two
/// upper-case hex digits; everything else stays. So a stored value (a
/// registry value) can never start a line of its own in the log.
std::string escapeLogText(const std::string& text);

} // namespace trevalk
