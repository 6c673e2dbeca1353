// The UI language of threads, from the locale of the environment.
#include "windows.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// 0 means the thread has set no language, and the environment's locale is used.
thread_local LANGID tLanguage = 0;

const char* localeSetting()
{
    // The first non-empty variable wins, in this order; the result is an empty string when none is
    // set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return "";
}

LANGID languageOfLocale(const std::string& locale)
{
    // Any locale not starting with "de", the empty one included, gives US English; "de_AT.UTF-8"
    // gives 0x0C07 and "de" alone 0x0407.
    if (locale.compare(0, 2, "de") != 0)
        return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    if (locale.compare(0, 5, "de_CH") == 0)
        return 0x0807;
    if (locale.compare(0, 5, "de_AT") == 0)
        return 0x0C07;
    return 0x0407;
}

LANGID processLanguage()
{
    return languageOfLocale(localeSetting());
}
} // namespace

LANGID GetThreadUILanguage()
{
    // Without a thread setting the environment is read again on each call.
    return tLanguage != 0 ? tLanguage : processLanguage();
}

LANGID SetThreadUILanguage(LANGID language)
{
    tLanguage = language;
    // Setting 0 returns the thread to the environment's language.
    return GetThreadUILanguage();
}
