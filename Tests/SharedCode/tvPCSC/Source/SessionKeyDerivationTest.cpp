/*
 * Checks deriveLinkKey against keys computed outside the code. Each case pairs a typed text and a
 * token name with the expected uppercase hex key, and the cases cover an empty text, a second
 * token name and multibyte UTF-8 input.
 */
#include "SessionKeyDerivation.h"

#include <gtest/gtest.h>

#include <string>

using trevalk::windows::pcsc::deriveLinkKey;

// Expected keys worked out with Python's hashlib.pbkdf2_hmac("sha256", typed,
// name, 1024, 16).hex().upper().
TEST(SessionKeyDerivationTest, MatchesIndependentlyComputedKeys)
{
    struct Case
    {
        const char* typed;
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {"123456", "VTX-0001", "356EA34E3A0E0F391BCCBBA88D1A76D8"},
        {"", "VTX-0001", "3BC157D4233407B3E0D1A760C4A3556A"},
        {"123456", "VTX-0002", "B516ACC246385D951755F9FDF3C9D49D"},
        {"\xc3\xa9t\xc3\xa9 42", "Token \xc3\xa9", "CBD1A27DC57ECB26D005FC75A5255325"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.key, deriveLinkKey(c.typed, c.name)) << "'" << c.typed << "' for '" << c.name << "'";
}
