// The reader driver's registry values against an administrator's bytes: the
// log filter, the forced answer-to-reset and the fallback session key. No
// crash, no exception out of the readers, and each result agrees with the
// value read by hand:
// - a log filter gives exactly the entries "name:level" of its pieces (first
//   entry of a name wins, "trevalk.Logger" at 6 unless named);
// - a forced answer-to-reset is taken exactly when its text is hex (blanks
//   skipped) of an answer-to-reset, and is then those bytes;
// - a fallback key is the value without its final line feed when that is 32
//   characters long, and empty otherwise.
//
// Input: the first byte chooses the value (0, 1, 2 modulo 3), the rest is
// its text.
#include "FuzzSupport.h"

#include "Configurator.h"
#include "FallbackSessionKey.h"
#include "TempRegistry.h"

#include "Smartcard/Atr.h"
#include <trevalk/Exception.h>

#include <Poco/Exception.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

using trevalk::Fuzz::finding;
using trevalk::test::TempRegistry;
using trevalk::windows::pcsc::Configurator;

namespace
{
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";

/// The registry tree of the run, with logging set to nothing but a file of
/// its own; removed when the run ends.
const TempRegistry& registry()
{
    static const TempRegistry tree;
    static const bool written = []
    {
        trevalk::Fuzz::quietStandardError();
        tree.write(kKey, "LogLevel", "NONE");
        tree.write(kKey, "LogFilter", "");
        tree.write(kKey, "LogFile", tree.path() + "/driver.log");
        return true;
    }();
    (void)written;
    return tree;
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces(1);
    for (char c : text)
    {
        if (c == delimiter)
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    return pieces;
}

int levelOf(std::string name)
{
    static const char* const names[] = {"NONE",   "FATAL",       "CRITICAL", "ERROR", "WARNING",
                                        "NOTICE", "INFORMATION", "DEBUG",    "TRACE"};
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int level = 0; level < 9; ++level)
    {
        if (name == names[level])
            return level;
    }
    return 0;
}

void logFilter(const std::string& text)
{
    std::map<std::string, int> expected;
    for (const std::string& piece : split(text, ';'))
    {
        const std::vector<std::string> parts = split(piece, ':');
        if (parts[0].empty() || parts.size() < 2 || parts[1].empty())
            continue;
        expected.insert({parts[0], levelOf(parts[1])});
    }
    expected.insert({"trevalk.Logger", 6});
    if (Configurator::parseLogFilter(text).getLevels() != expected)
        finding("a log filter gives other entries than its pieces");
}

/// The bytes of hex text with blanks skipped; false for anything else.
bool hexBytes(const std::string& text, std::string& bytes)
{
    std::string digits;
    for (char c : text)
    {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

void forcedAtr(const std::string& text)
{
    // The configuration replaces "${name}" with another value's text, as it
    // does in every setting but the key; the model below does not.
    if (text.find("${") != std::string::npos)
        return;
    registry().write(kKey, "ForcedAtr", text);
    Configurator& configurator = Configurator::instance();
    configurator.setForcedAtr("");
    configurator.initialize();
    std::string taken;
    try
    {
        taken = configurator.getForcedAtr();
    }
    catch (const Poco::Exception&)
    {
        finding("a forced answer-to-reset was kept that is no hex");
    }
    std::string value = text;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    std::string bytes;
    bool atr = hexBytes(value, bytes) && !bytes.empty();
    if (atr)
    {
        try
        {
            trevalk::Smartcard::iso7816::Atr::Create(bytes);
        }
        catch (const trevalk::Exception&)
        {
            atr = false;
        }
    }
    if (atr ? taken != bytes : !taken.empty())
        finding("the forced answer-to-reset differs from its value");
}

void fallbackKey(const std::string& text)
{
    registry().write(kKey, "FallbackSessionKey", text);
    std::string value = text;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    const std::string key = trevalk::windows::pcsc::readFallbackSessionKey();
    if (key != (value.size() == 32 ? value : std::string()))
        finding("the fallback key differs from its value");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    registry();
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3)
    {
    case 0:
        logFilter(text);
        break;
    case 1:
        forcedAtr(text);
        break;
    default:
        fallbackKey(text);
        break;
    }
    return 0;
}
