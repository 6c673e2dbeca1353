/*
 * Checks the platform's FormatMessageA against the error codes the platform headers define. Every
 * nonzero defined code must give a capitalized sentence ending in ". " with no line breaks, while
 * zero and unknown codes give no text and set ERROR_MR_MID_NOT_FOUND. definedCodes scans two
 * headers with a regex. systemText makes one allocating FormatMessageA call and frees the buffer
 * with LocalFree. The other tests cover HRESULT codes sharing text, the line end kept without a
 * width, the caller buffer size and refused sources.
 */
#include "windows.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace
{
// With FORMAT_MESSAGE_MAX_WIDTH_MASK the trailing "\r\n" is replaced by one character, as
// WithoutWidthTheTextKeepsItsLineEnd shows, so allocated texts end in ". " rather than a line
// break.
const DWORD kSystemFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;

struct Code
{
    std::string name;
    DWORD value;
};

// Every error code that the platform headers define, read from the headers
// themselves, so that a code added later without a text is caught.
std::vector<Code> definedCodes()
{
    const std::string root = TREVALK_SOURCE_ROOT "/";
    // Group 2 is the value, either hex or decimal, optionally wrapped in static_cast and followed
    // by u/U/l/L suffixes. For example, "#define ERROR_X 5L" gives ERROR_X = 5. A line with a
    // trailing comment after the value does not match, because of the \s*$ anchor.
    const std::regex define(
        R"(^#define\s+(NO_ERROR|ERROR_\w+|E_\w+|CLASS_E_\w+|NTE_\w+|STATUS_\w+|S_OK|S_FALSE|WAIT_TIMEOUT))"
        R"(\s+(?:static_cast<\w+>\()?(0x[0-9A-Fa-f]+|\d+)[uUlL]*\)?\s*$)");
    std::vector<Code> codes;
    for (const char* header : {"Platform/include/winerror.h", "Platform/include/winbase_error.h"})
    {
        std::ifstream in(root + header);
        // This is EXPECT rather than ASSERT, so a missing header is reported and the codes from
        // the other header are still returned.
        EXPECT_TRUE(in.good()) << root + header;
        std::string line;
        std::smatch match;
        while (std::getline(in, line))
        {
            if (std::regex_match(line, match, define))
                codes.push_back({match[1], static_cast<DWORD>(std::stoul(match[2], nullptr, 0))});
        }
    }
    return codes;
}

// FormatMessageA with the flags that ErrNo uses; "" when it gives nothing.
std::string systemText(DWORD code, DWORD* error = nullptr)
{
    LPSTR buffer = nullptr;
    // The last error is cleared first because a successful call leaves it untouched, so without
    // this a stale value would be captured.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = FormatMessageA(kSystemFlags, nullptr, code, LANG_USER_DEFAULT,
                                        reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (error)
        *error = GetLastError();
    std::string text;
    // The length excludes the terminator, and text is copied only when both the length and the
    // buffer are nonzero.
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
    {
        // LocalFree returns null on success.
        EXPECT_EQ(nullptr, LocalFree(buffer));
    }
    return text;
}
} // namespace

TEST(FormatMessageTest, EveryDefinedCodeHasAnEnglishSentence)
{
    const std::vector<Code> codes = definedCodes();
    // Requiring more than 60 codes catches a regex or path that silently matches almost nothing.
    ASSERT_GT(codes.size(), 60u);
    for (const Code& code : codes)
    {
        DWORD error = 0;
        const std::string text = systemText(code.value, &error);
        // Zero-valued codes such as NO_ERROR or S_OK are treated like unknown codes.
        if (code.value == 0)
        {
            EXPECT_EQ("", text) << code.name;
            EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), error) << code.name;
            continue;
        }
        // The text must be at least 8 characters before the first and last characters are
        // inspected.
        ASSERT_GE(text.size(), 8u) << code.name;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << code.name << ": " << text;
        EXPECT_EQ(". ", text.substr(text.size() - 2)) << code.name << ": " << text;
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << code.name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error) << code.name;
    }
}

TEST(FormatMessageTest, ZeroAndUnknownCodesGiveNoText)
{
    for (DWORD code : {0u, 4242u, 0x12345u, 0x80070000u, 0xFFFFFFFFu, 0x8007FFFFu})
    {
        DWORD error = 0;
        EXPECT_EQ("", systemText(code, &error)) << code;
        EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), error) << code;
    }
}

TEST(FormatMessageTest, Win32HresultsShareTheTextOfTheirCode)
{
    // HRESULT_FROM_WIN32 wraps the Win32 code in an HRESULT, and both forms must map to one text.
    // The final EXPECT_NE rules out every lookup returning the same or empty text.
    EXPECT_EQ(systemText(ERROR_PIPE_BUSY),
              systemText(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PIPE_BUSY))));
    EXPECT_EQ(systemText(ERROR_ACCESS_DENIED), systemText(static_cast<DWORD>(E_ACCESSDENIED)));
    EXPECT_EQ(systemText(ERROR_INVALID_PARAMETER), systemText(static_cast<DWORD>(E_INVALIDARG)));
    EXPECT_NE(systemText(ERROR_PIPE_BUSY), systemText(ERROR_BROKEN_PIPE));
}

TEST(FormatMessageTest, WithoutWidthTheTextKeepsItsLineEnd)
{
    char buffer[256];
    // There is no allocate flag here, so the text goes into the caller's buffer. The returned
    // length counts characters without the terminator.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        ERROR_FILE_NOT_FOUND, 0, buffer, sizeof buffer, nullptr);
    ASSERT_GT(length, 2u);
    EXPECT_EQ(std::strlen(buffer), length);
    EXPECT_EQ("\r\n", std::string(buffer + length - 2));
    const std::string withWidth = systemText(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(withWidth.substr(0, withWidth.size() - 1), std::string(buffer, length - 2));
}

TEST(FormatMessageTest, CallerBufferMustHoldTextAndTerminator)
{
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    const std::string text = systemText(ERROR_NOT_FOUND);
    std::vector<char> buffer(text.size() + 1, 'x');

    SetLastError(ERROR_SUCCESS);
    // An nSize equal to the text length leaves no room for the terminator. A 20-character text
    // fails at 20 and succeeds at 21.
    EXPECT_EQ(0u, FormatMessageA(flags, nullptr, ERROR_NOT_FOUND, 0, buffer.data(),
                                 static_cast<DWORD>(text.size()), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    SetLastError(ERROR_PIPE_BUSY);
    EXPECT_EQ(text.size(), FormatMessageA(flags, nullptr, ERROR_NOT_FOUND, 0, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), nullptr));
    EXPECT_EQ(text, std::string(buffer.data()));
    // Success leaves the last error alone.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
}

TEST(FormatMessageTest, OtherSourcesAndMissingBufferAreRefused)
{
    char buffer[64];
    const int tag = 0;
    // Each case breaks one rule: no source flag, a string source, an added module source, a
    // non-null source pointer, or a null buffer. Each is expected to fail with
    // ERROR_INVALID_PARAMETER.
    const struct
    {
        DWORD flags;
        const void* source;
        char* buffer;
    } cases[] = {{0, nullptr, buffer},
                 {FORMAT_MESSAGE_FROM_STRING, "text", buffer},
                 {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, nullptr, buffer},
                 {FORMAT_MESSAGE_FROM_SYSTEM, &tag, buffer},
                 {FORMAT_MESSAGE_FROM_SYSTEM, nullptr, nullptr}};
    for (const auto& c : cases)
    {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            0u, FormatMessageA(c.flags, c.source, ERROR_FILE_NOT_FOUND, 0, c.buffer, sizeof buffer, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.flags;
    }
}
