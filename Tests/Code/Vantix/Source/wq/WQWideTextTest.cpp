#include "wq/WQWideText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

using trevalk::Smartcard::Vantix::wideToAnsi;

namespace
{
std::string convert(const std::u16string& text)
{
    return wideToAnsi(text.data(), text.size());
}
} // namespace

// The ANSI code page of this system is UTF-8; the expected bytes are the
// UTF-8 encodings of the code points, worked out by hand from the code
// points' bits.
TEST(WQWideTextTest, ConvertsEveryUnitIntoTheAnsiCodePage)
{
    const struct
    {
        const char* name;
        std::u16string wide;
        std::string narrow;
    } rows[] = {
        {"ASCII", u"VTX-0001 {2902}", "VTX-0001 {2902}"},
        {"empty", u"", ""},
        {"two-byte form (U+00FC)", u"VTX-\u00FC", "VTX-\xC3\xBC"},
        {"three-byte form (U+4E2D)",
         {u'a', char16_t(0x4E2D), u'b'},
         "a\xE4\xB8\xAD"
         "b"},
        {"surrogate pair (U+1F600)", {char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {"a NUL unit is converted, not an end", {u'a', u'\0', u'b'}, std::string("a\0b", 3)},
        // Units that stand for no character take the replacement character U+FFFD.
        {"unpaired high surrogate",
         {u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {"unpaired low surrogate at the end", {u'a', char16_t(0xDC00)}, "a\xEF\xBF\xBD"},
        {"surrogates in the wrong order", {char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.narrow, convert(row.wide));
    }
}

TEST(WQWideTextTest, TakesExactlyTheCountGiven)
{
    const char16_t text[] = u"abcdef";
    EXPECT_EQ("abc", wideToAnsi(text, 3));
    EXPECT_EQ("", wideToAnsi(text, 0));
    EXPECT_EQ("", wideToAnsi(nullptr, 3));
}

TEST(WQWideTextTest, ACountBeyondWhatTheSystemCallTakesGivesEmptyText)
{
    // Cut to the system call's int, these counts would read as -1 (up to and
    // with the NUL) or as a small or negative number; nothing may be read.
    const char16_t text[] = u"abc";
    EXPECT_EQ("", wideToAnsi(text, static_cast<std::size_t>(INT_MAX) + 1));
    EXPECT_EQ("", wideToAnsi(text, static_cast<std::size_t>(UINT_MAX)));
    EXPECT_EQ("", wideToAnsi(text, static_cast<std::size_t>(UINT_MAX) + 4));
}
