/*
 * Maps level names to the numbers 0 to 8 and collects per-logger levels, which the manager applies
 * to named Poco loggers. Names match without regard to case, and each parse of an unknown name
 * logs a warning and yields 0.
 */
#include <trevalk/LoggerLoglevelConfig.h>

#include "Foundation/StringFunctions.h"

#include <trevalk/Log.h>

#include <cctype>

namespace trevalk
{

namespace
{
struct LevelName
{
    const char* name;
    int level;
};

const LevelName kLevelNames[] = {{"NONE", 0},        {"FATAL", 1},   {"CRITICAL", 2},
                                 {"ERROR", 3},       {"WARNING", 4}, {"NOTICE", 5},
                                 {"INFORMATION", 6}, {"DEBUG", 7},   {"TRACE", 8}};

// Created on the heap and never freed, so a parse during static destruction still has a logger.
const Logger& levelLogger()
{
    static const Logger* const logger = new Logger("trevalk.Logger");
    return *logger;
}
} // namespace

int parseLogLevel(const std::string& name)
{
    // Example: "debug" and "Debug" both become "DEBUG" and return 7.
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const LevelName& entry : kLevelNames)
    {
        if (upper == entry.name)
            return entry.level;
    }
    TREVALK_LOG(levelLogger(), 4, "invalid log level '" + escapeLogText(name) + "' (using 'none')");
    return 0;
}

LoggerLoglevelConfig::LoggerLoglevelConfig() {}

LoggerLoglevelConfig::~LoggerLoglevelConfig() {}

void LoggerLoglevelConfig::add(const std::string& loggerName, int level)
{
    // insert keeps an entry already present, so the first level given for a logger name stays.
    mLevels.insert(Levels::value_type(loggerName, level));
}

void LoggerLoglevelConfig::add(const std::string& loggerName, const std::string& levelName)
{
    // The name is parsed even for a name already in the table, so an invalid
    // level name is reported for every entry that has one.
    add(loggerName, parseLogLevel(levelName));
}

const LoggerLoglevelConfig::Levels& LoggerLoglevelConfig::getLevels() const
{
    return mLevels;
}

} // namespace trevalk
