/*
 * Checks ErrNo, a Win32 error code paired with its message text: ErrNo::lastError reads the
 * calling thread's last-error value and its system text, and toString writes the code in decimal
 * and in hex before the quoted message. Each test first sets the thread's error with SetLastError.
 */
#include "Foundation/ErrNo.h"

#include "windows.h"

#include <gtest/gtest.h>

#include <thread>

using namespace trevalk;

TEST(ErrNoTest, NoErrorGivesCodeZeroAndAnEmptyMessage)
{
    SetLastError(ERROR_SUCCESS);
    const ErrNo error = ErrNo::lastError();
    // Code 0 has no message, yet toString still writes both number forms and the empty quotes.
    EXPECT_EQ(0u, error.getCode());
    EXPECT_EQ("", error.getMessage());
    EXPECT_EQ("[Win32LastError: 0 (0x0)] ''", error.toString());
}

TEST(ErrNoTest, LastErrorCarriesTheSystemTextWithItsTrailingSpace)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    const ErrNo error = ErrNo::lastError();
    EXPECT_EQ(2u, error.getCode());
    EXPECT_EQ("The file cannot be found. ", error.getMessage());
    EXPECT_EQ("[Win32LastError: 2 (0x2)] 'The file cannot be found. '", error.toString());
    // Reading the error leaves the thread's last-error value unchanged.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(ErrNoTest, TextWritesLargeCodesUnsignedWithAllHexDigits)
{
    const struct
    {
        DWORD code;
        const char* text;
    } cases[] = {
        {997, "[Win32LastError: 997 (0x3E5)] 'm'"},
        {0x80000000u, "[Win32LastError: 2147483648 (0x80000000)] 'm'"},
        {0xC0000184u, "[Win32LastError: 3221225860 (0xC0000184)] 'm'"},
        {0xFFFFFFFFu, "[Win32LastError: 4294967295 (0xFFFFFFFF)] 'm'"},
    };
    // Codes are written unsigned, in uppercase hex without zero padding: 997 gives 0x3E5, and
    // 0x80000000 gives 2147483648, not a negative number.
    for (const auto& c : cases)
        EXPECT_EQ(c.text, ErrNo(c.code, "m").toString());
}

TEST(ErrNoTest, CodeWithoutATextGivesAnEmptyMessageAndKeepsTheLastError)
{
    SetLastError(4242);
    const ErrNo error = ErrNo::lastError();
    EXPECT_EQ(4242u, error.getCode());
    // 4242 has no system text, so the message is empty, and the lookup still leaves the last error
    // as it was.
    EXPECT_EQ("", error.getMessage());
    EXPECT_EQ(4242u, GetLastError());
}

TEST(ErrNoTest, ReadsTheCallingThreadsOwnError)
{
    SetLastError(ERROR_PIPE_BUSY);
    DWORD seen = 1;
    // The last error is per thread: the new thread reads 0, which overwrites the preset 1, while
    // the main thread keeps its own value.
    std::thread([&] { seen = ErrNo::lastError().getCode(); }).join();
    EXPECT_EQ(0u, seen);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), ErrNo::lastError().getCode());
}

TEST(ErrNoTest, CopiesKeepCodeAndMessage)
{
    ErrNo copy(ErrNo(ERROR_IO_PENDING, "pending "));
    ErrNo assigned(0, "");
    assigned = copy;
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), assigned.getCode());
    EXPECT_EQ("pending ", assigned.getMessage());
    const Stringifiable& text = assigned;
    EXPECT_EQ("[Win32LastError: 997 (0x3E5)] 'pending '", text.toString());
}

namespace
{
// An error value that answers with texts of its own, as a caller's subclass may.
class OwnErrNo : public ErrNo
{
public:
    OwnErrNo() : ErrNo(2, "base text") {}
    DWORD getCode() const { return 5; }
    std::string getMessage() const { return "own text"; }
};
} // namespace

TEST(ErrNoTest, CodeAndMessageAreVirtual)
{
    const OwnErrNo own;
    const ErrNo& error = own;
    // 5 rather than 2 through a base reference shows that the getters dispatch virtually.
    EXPECT_EQ(5u, error.getCode());
    EXPECT_EQ("own text", error.getMessage());
}
