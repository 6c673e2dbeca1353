// The service task that keeps the running driver in step with its registry key.
#pragma once

#include "Foundation/ServiceTask.h"

#include <trevalk/Logger.h>

#include <Poco/Util/AbstractConfiguration.h>

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// "config logger service task": runs a cycle at once and then every 5
/// seconds plus the cycle's own run time, until it is cancelled (the wait
/// between cycles notices a cancellation within 1 second). Each cycle reads
/// the driver's registry values and applies each one that changed since it
/// was last applied: ForcedSessionKeyReset deletes the stored link key,
/// ForcedAtr, LogFilter, LogLevel and LogFile switch the forced
/// answer-to-reset, the per-logger levels, the global level and the log file
/// without a restart. Every step handles its own failures; a value that
/// fails is tried again the next cycle. Runs on one thread of the driver's
/// pool and takes no lock of its own.
class ConfigurationServiceTask : public trevalk::ServiceTask
{
public:
    /// Takes the LogLevel, LogFile and LogFilter values present now as
    /// already applied (empty for a value that is missing or a registry that
    /// cannot be read).
    ConfigurationServiceTask();

    /// One cycle. A registry that cannot be opened cancels the task.
    void runServiceTask() override;

protected:
    ~ConfigurationServiceTask() override;

private:
    void resetSessionKey(Poco::Util::AbstractConfiguration& registry, const Logger& logger);
    void applyForcedAtr(Poco::Util::AbstractConfiguration& registry, const Logger& logger);
    void applyLogFilter(Poco::Util::AbstractConfiguration& registry, const Logger& logger);
    void applyLogLevel(Poco::Util::AbstractConfiguration& registry, const Logger& logger);
    void applyLogFile(Poco::Util::AbstractConfiguration& registry, const Logger& logger);

    std::string mForcedAtr;
    std::string mLogLevel;
    std::string mLogFile;
    std::string mLogFilter;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
