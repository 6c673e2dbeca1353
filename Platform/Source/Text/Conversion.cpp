/*
 * Converts text between UTF-16 and UTF-8 for the Windows conversion calls, treating the ANSI, OEM
 * and UTF-8 code pages all as UTF-8. Each call first converts the whole input into a local string.
 * It then either returns that string's length, when the output size is zero, or copies the string
 * into the caller's buffer if it fits. Unpaired surrogates and malformed UTF-8 become U+FFFD
 * instead of failing the call. The flags are ignored, and the default-character arguments are
 * rejected.
 */
#include "winbase_error.h"
#include "winerror.h"
#include "winnls.h"

#include <string>

namespace
{
constexpr char32_t kReplacement = 0xFFFD;

bool supported(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8;
}

// A negative count means the text is zero-terminated, so the terminator is counted and converted
// too: L"ab" with -1 gives 3.
std::size_t wideLength(LPCWSTR text, int count)
{
    if (count >= 0)
        return static_cast<std::size_t>(count);
    std::size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n + 1; // the terminator is converted too
}

// Picks one to four bytes by range. For example, U+00E9 becomes 0xC0|0x03 and 0x80|0x29, which is
// C3 A9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string toUtf8(LPCWSTR text, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
    {
        char32_t c = text[i];
        // A high surrogate with a low one after it, inside count, makes one code point: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped. Any other
        // surrogate becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = kReplacement;
        appendUtf8(out, c);
    }
    return out;
}

std::u16string toUtf16(const unsigned char* text, std::size_t count)
{
    std::u16string out;
    for (std::size_t i = 0; i < count;)
    {
        const unsigned char b = text[i];
        std::size_t extra = 0;
        char32_t c = 0;
        if (b < 0x80)
            c = b;
        else if ((b & 0xE0) == 0xC0)
            extra = 1, c = b & 0x1F;
        else if ((b & 0xF0) == 0xE0)
            extra = 2, c = b & 0x0F;
        else if ((b & 0xF8) == 0xF0)
            extra = 3, c = b & 0x07;
        else
            extra = 0, c = kReplacement;
        std::size_t taken = 1;
        bool valid = b < 0x80 || extra > 0;
        for (std::size_t k = 1; valid && k <= extra; ++k)
        {
            // A missing or wrong continuation byte ends the sequence. taken counts only the lead
            // and the good continuation bytes, so the bad byte is read again as the start of the
            // next sequence.
            if (i + k >= count || (text[i + k] & 0xC0) != 0x80)
            {
                valid = false;
                break;
            }
            c = (c << 6) | (text[i + k] & 0x3F);
            taken = k + 1;
        }
        // Overlong forms also become U+FFFD. For example, C0 80 decodes to 0, which is below the
        // two-byte minimum of 0x80. Values above 0x10FFFF and encoded surrogates are replaced the
        // same way.
        const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = kReplacement;
        i += valid ? extra + 1 : taken;
        // Code points above U+FFFF are split back into a surrogate pair.
        if (c >= 0x10000)
        {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        else
            out += static_cast<char16_t>(c);
    }
    return out;
}
} // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int cchWideChar, LPSTR multiByteText,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    (void)flags;
    if (!supported(codePage) || wideText == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByteText == nullptr) || defaultChar != nullptr || usedDefaultChar != nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string utf8 = toUtf8(wideText, wideLength(wideText, cchWideChar));
    // The size query returns the bytes needed, and that count includes the terminator when the
    // input length was -1.
    if (cbMultiByte == 0)
        return static_cast<int>(utf8.size());
    // The copy is all or nothing: a buffer even one byte short writes nothing. No terminator is
    // added beyond what the input carried.
    if (utf8.size() > static_cast<std::size_t>(cbMultiByte))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    utf8.copy(multiByteText, utf8.size());
    return static_cast<int>(utf8.size());
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteText, int cbMultiByte, LPWSTR wideText,
                        int cchWideChar)
{
    (void)flags;
    if (!supported(codePage) || multiByteText == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && wideText == nullptr))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t count = cbMultiByte < 0 ? std::char_traits<char>::length(multiByteText) + 1
                                              : static_cast<std::size_t>(cbMultiByte);
    const std::u16string utf16 = toUtf16(reinterpret_cast<const unsigned char*>(multiByteText), count);
    if (cchWideChar == 0)
        return static_cast<int>(utf16.size());
    if (utf16.size() > static_cast<std::size_t>(cchWideChar))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    utf16.copy(wideText, utf16.size());
    return static_cast<int>(utf16.size());
}
