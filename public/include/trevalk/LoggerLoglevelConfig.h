// Level names and the per-logger level table.
#pragma once

#include <map>
#include <string>

namespace trevalk
{

/// The level of a level name: "NONE" 0, "FATAL" 1, "CRITICAL" 2, "ERROR" 3,
/// "WARNING" 4, "NOTICE" 5, "INFORMATION" 6, "DEBUG" 7, "TRACE" 8, in any
/// letter case. Anything else (also a name with blanks around it) gives 0 and
/// logs a warning through "trevalk.Logger"; nothing is thrown.
int parseLogLevel(const std::string& name);

/// Logger names with the level each is to get; the argument of
/// Logger::setLoggerLogLevels. Sorted by name.
class LoggerLoglevelConfig
{
public:
    typedef std::map<std::string, int> Levels;

    LoggerLoglevelConfig();
    virtual ~LoggerLoglevelConfig();

    /// Adds the pair; a name that is already in the table keeps its first level.
    void add(const std::string& loggerName, int level);
    /// The same with the level given by name (see parseLogLevel).
    void add(const std::string& loggerName, const std::string& levelName);

    const Levels& getLevels() const;

private:
    Levels mLevels;
};

} // namespace trevalk
