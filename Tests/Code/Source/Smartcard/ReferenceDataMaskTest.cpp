/*
 * Checks that loggableCommandApdu returns a copy of a command APDU in which the data field of
 * instructions 20, 21, 24 and 2C is replaced by 0x2A bytes, whatever the class byte is. Any Le and
 * all other commands are shown unchanged, and when the Lc does not match what follows, every byte
 * after the first length byte is masked.
 */
#include "Smartcard/ReferenceDataMask.h"

#include "HexText.h"

#include <gtest/gtest.h>

#include <string>

using trevalk::Smartcard::iso7816::loggableCommandApdu;
using trevalk::test::bytesFromHex;
using trevalk::test::hexFromBytes;

namespace
{
struct Case
{
    const char* what;
    const char* apdu;
    const char* shown; // '*' is 2A
};

// When the Lc matches the bytes present, exactly Lc bytes are masked and a trailing Le is kept. In
// "00 00 09 31 32", nine bytes are announced but two are present, so all four bytes after the
// fifth are masked. Header-only and Le-only inputs have no data to hide.
const Case kCases[] = {
    {"VERIFY with an 8-byte PIN", "00 20 00 81 08 39 38 37 36 35 FF FF FF",
     "00 20 00 81 08 2A 2A 2A 2A 2A 2A 2A 2A"},
    {"VERIFY with Le", "00 20 00 81 02 31 32 00", "00 20 00 81 02 2A 2A 00"},
    {"VERIFY, odd instruction", "00 21 00 00 03 01 02 03", "00 21 00 00 03 2A 2A 2A"},
    {"CHANGE REFERENCE DATA, any class", "80 24 00 80 04 31 32 33 34", "80 24 00 80 04 2A 2A 2A 2A"},
    {"RESET RETRY COUNTER, secure messaging class", "0C 2C 00 81 02 AA BB", "0C 2C 00 81 02 2A 2A"},
    {"extended VERIFY", "00 20 00 81 00 00 03 31 32 33", "00 20 00 81 00 00 03 2A 2A 2A"},
    {"extended VERIFY with Le", "00 20 00 81 00 00 02 31 32 00 00", "00 20 00 81 00 00 02 2A 2A 00 00"},
    {"short Lc longer than the APDU", "00 20 00 81 08 39 38 37", "00 20 00 81 08 2A 2A 2A"},
    {"short Lc shorter than the APDU", "00 20 00 81 01 39 38 37 36", "00 20 00 81 01 2A 2A 2A 2A"},
    {"extended Lc that does not fit", "00 20 00 81 00 00 09 31 32", "00 20 00 81 00 2A 2A 2A 2A"},
    {"extended zero Lc", "00 20 00 81 00 00 00 31", "00 20 00 81 00 2A 2A 2A"},
    {"a lone zero after the header", "00 20 00 81 00 31", "00 20 00 81 00 2A"},
    {"VERIFY status query: header only", "00 20 00 81", "00 20 00 81"},
    {"VERIFY with Le only", "00 20 00 81 00", "00 20 00 81 00"},
    {"VERIFY with extended Le only", "00 20 00 81 00 00 00", "00 20 00 81 00 00 00"},
    {"SELECT is shown as it is", "00 A4 04 00 02 3F 00", "00 A4 04 00 02 3F 00"},
    {"PIN-like bytes in another command", "00 D6 00 00 04 31 32 33 34", "00 D6 00 00 04 31 32 33 34"},
    {"too short to have an instruction", "00", "00"},
};
} // namespace

TEST(ReferenceDataMaskTest, TheDataFieldOfReferenceDataCommandsIsHidden)
{
    for (const Case& c : kCases)
    {
        const trevalk::test::Bytes apdu = bytesFromHex(c.apdu);
        // On failure, the row's description is printed next to the mismatch.
        EXPECT_EQ(c.shown, hexFromBytes(loggableCommandApdu(apdu.data(), apdu.size()))) << c.what;
    }
}

TEST(ReferenceDataMaskTest, AnEmptyApduGivesAnEmptyCopy)
{
    // A null pointer with length 0 gives an empty result rather than a throw.
    EXPECT_TRUE(loggableCommandApdu(nullptr, 0).empty());
}
