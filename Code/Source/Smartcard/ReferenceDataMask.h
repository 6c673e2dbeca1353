// The one step that hides a PIN before a command APDU reaches the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace iso7816
{

/// The byte that stands in a dump for every hidden byte of key or PIN
/// material ('*', so the character column shows it too).
constexpr std::uint8_t kHiddenByte = '*';

/// Whether the instruction byte is one of the ISO/IEC 7816-4 commands whose
/// data field carries reference data (a PIN or a new PIN): VERIFY (20, 21),
/// CHANGE REFERENCE DATA (24), RESET RETRY COUNTER (2C). The class byte
/// does not matter.
bool carriesReferenceData(std::uint8_t instruction);

/// Replaces, in place, the data field of the command APDU of length bytes at
/// apdu by kHiddenByte when its instruction carries reference data; header
/// and length fields stay. Short (Lc in 1 byte) and extended (Lc in 3 bytes,
/// a zero byte first) lengths are understood; when the lengths do not fit
/// the APDU's size, every byte after the header is hidden, so a malformed
/// command shows no more than a well-formed one. Other APDUs are untouched.
void maskReferenceData(std::uint8_t* apdu, std::size_t length);

/// A copy of the command APDU fit for the log (maskReferenceData applied).
std::vector<std::uint8_t> loggableCommandApdu(const std::uint8_t* apdu, std::size_t length);

} // namespace iso7816
} // namespace Smartcard
} // namespace trevalk
