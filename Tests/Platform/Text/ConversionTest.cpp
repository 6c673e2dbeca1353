#include "windows.h"
#include "winnls.h"

#include <gtest/gtest.h>

#include <string>

TEST(WideCharToMultiByteTest, ConvertsToUtf8WithSizeQuery)
{
    // "Grüße €" then U+1F600 as a surrogate pair.
    const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC\U0001F600";
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC\xF0\x9F\x98\x80";
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    ASSERT_EQ(static_cast<int>(utf8.size()), size);
    std::string out(static_cast<std::size_t>(size), '\0');
    ASSERT_EQ(size, WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                        size, nullptr, nullptr));
    EXPECT_EQ(utf8, out);

    char small[3];
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), small, 3, nullptr,
                                     nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(WideCharToMultiByteTest, TerminatedInputAndBadSurrogates)
{
    const char16_t terminated[] = u"ab";
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, terminated, -1, nullptr, 0, nullptr, nullptr))
        << "counts the NUL";
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    std::string out(5, '\0');
    ASSERT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, lone, 3, out.data(), 5, nullptr, nullptr));
    EXPECT_EQ("a\xEF\xBF\xBD"
              "b",
              out);
    EXPECT_EQ(0, WideCharToMultiByte(1252, 0, lone, 3, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(MultiByteToWideCharTest, DecodesUtf8AndReplacesInvalidBytes)
{
    const std::string utf8 = "\xC3\xBC\xF0\x9F\x98\x80"
                             "\xFF"
                             "\xE2\x82";
    const int size = MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(size), u'\0');
    ASSERT_EQ(size,
              MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size));
    EXPECT_EQ(std::u16string(u"\u00FC\U0001F600\uFFFD\uFFFD"), out);
}
