/*
 * Checks readFallbackSessionKey against values written with TempRegistry, and checks what reaches
 * the log through LogCapture. A value of exactly 32 characters is returned as it stands, after one
 * trailing newline is dropped. A missing key folder, a missing value or an empty value gives an
 * empty string and no warning. Any other length also gives an empty string, with one warning that
 * never includes the value.
 */
#include "FallbackSessionKey.h"

#include "LogCapture.h"
#include "TempRegistry.h"

#include <gtest/gtest.h>

#include <string>

using trevalk::test::LogCapture;
using trevalk::test::TempRegistry;
using trevalk::windows::pcsc::readFallbackSessionKey;

namespace
{
// Each test makes its own TempRegistry and writes its values under this path.
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
const std::string kFallback = "0123456789ABCDEF0123456789ABCDEF";
} // namespace

TEST(FallbackSessionKeyTest, IsTheRegistryValueWhenItHas32Characters)
{
    TempRegistry registry;
    LogCapture capture;
    registry.write(kKey, "FallbackSessionKey", kFallback);
    EXPECT_EQ(kFallback, readFallbackSessionKey());
    // The value is 33 characters with the newline, yet the 32-character key comes back, so the
    // newline is dropped before the length check.
    registry.write(kKey, "FallbackSessionKey", kFallback + "\n");
    EXPECT_EQ(kFallback, readFallbackSessionKey())
        << "a final newline written by an editor is not part of it";
    // The configuration would replace "${LogLevel}" with that value's text.
    const std::string withReference = "${LogLevel}" + kFallback.substr(11);
    // "${LogLevel}" is 11 characters and the substring adds 21, so withReference is 32 long; the
    // expected result shows the reference is not expanded.
    registry.write(kKey, "LogLevel", "NONE");
    registry.write(kKey, "FallbackSessionKey", withReference);
    EXPECT_EQ(withReference, readFallbackSessionKey()) << "a key is taken as it stands";
    EXPECT_FALSE(capture.contains(kFallback));
    EXPECT_FALSE(capture.contains("ignored"));
}

TEST(FallbackSessionKeyTest, IsEmptyWhenUnset)
{
    TempRegistry registry;
    LogCapture capture;
    EXPECT_EQ("", readFallbackSessionKey()) << "no key folder";
    registry.keyFolder(kKey);
    EXPECT_EQ("", readFallbackSessionKey()) << "no value";
    registry.write(kKey, "FallbackSessionKey", "");
    EXPECT_EQ("", readFallbackSessionKey()) << "an empty value";
    EXPECT_FALSE(capture.contains("FallbackSessionKey ignored"));
}

TEST(FallbackSessionKeyTest, AValueOfAnotherLengthIsIgnoredWithAWarningThatDoesNotShowIt)
{
    TempRegistry registry;
    LogCapture capture;
    // The two values are 16 and 33 characters long, one below and one above the required length.
    for (const std::string& value : {std::string("SECRET-SHORT-KEY"), kFallback + "X"})
    {
        registry.write(kKey, "FallbackSessionKey", value);
        // Cleared on each pass, so the count of 1 covers only this value's warning.
        capture.clear();
        EXPECT_EQ("", readFallbackSessionKey()) << "'" << value << "'";
        EXPECT_EQ(1u, capture.count("FallbackSessionKey ignored: it must be 32 characters long"));
        EXPECT_FALSE(capture.contains(value));
        EXPECT_FALSE(capture.contains("SECRET"));
    }
}
