#include "ConfigurationServiceTask.h"

#include "Configurator.h"
#include "NCryptPersistentAES256Key.h"

#include "Foundation/FileLogChannel.h"
#include "Foundation/StringFunctions.h"
#include "Smartcard/Atr.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/LoggerFileChannelConfig.h>
#include <trevalk/LoggerLogChannels.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/WinRegistryConfiguration.h>

#include <windows.h>

#include <exception>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
const char* const kTaskName = "config logger service task";
const char* const kConfigurationLogger = "trevalk.Logger";
const wchar_t* const kSessionKeyName = L"TVVANTIXSESSIONKEY";
const char* const kLogLevelHint = "loglevel can be 'NONE', 'FATAL', 'CRITICAL', 'ERROR', 'WARNING', "
                                  "'NOTICE', 'INFORMATION', 'DEBUG' or 'TRACE'";
const char* const kLogFilterSyntax = "syntax is '[namespace1].[namespace].[loggername]:[loglevel];...'";

/// The value's text; empty for a value that does not exist (other read
/// failures pass through).
std::string readOrEmpty(Poco::Util::AbstractConfiguration& registry, const std::string& name)
{
    return registry.hasProperty(name) ? registry.getString(name) : std::string();
}

/// Call in a catch block: a value that the registry refused to read for its
/// size gets a warning line that names it; any other failure is left to its
/// step. The step's last applied setting stays in force either way.
void logRefusedValue(const Logger& logger, const char* name)
{
    try
    {
        throw;
    }
    catch (const Poco::RangeException& e)
    {
        TREVALK_LOG(logger, 4,
                    std::string("registry value '") + name + "' refused: " + escapeLogText(e.message()) +
                        "; the setting in force stays");
    }
    catch (...)
    {
    }
}

/// File output only above level 4, file and event log otherwise.
const Logger::LogChannels& channelsFor(int level)
{
    return level > 4 ? Logger::LogChannels::FILE : Logger::LogChannels::FILE_SYSTEM;
}
} // namespace

ConfigurationServiceTask::ConfigurationServiceTask()
    : ServiceTask(kTaskName, Poco::Timespan(0), Poco::Timespan(5, 0), Poco::Timespan(1, 0))
{
    const Logger logger(kConfigurationLogger);
    TREVALK_METHOD_TRACER(logger,
                          "trevalk::windows::pcsc::ConfigurationServiceTask::ConfigurationServiceTask");
    try
    {
        Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry(
            new Poco::Util::WinRegistryConfiguration(Configurator::REGISTRY_KEY));
        mLogLevel = readOrEmpty(*registry, "LogLevel");
        mLogFile = readOrEmpty(*registry, "LogFile");
        mLogFilter = readOrEmpty(*registry, "LogFilter");
    }
    catch (...)
    {
        mLogLevel.clear();
        mLogFile.clear();
        mLogFilter.clear();
    }
}

ConfigurationServiceTask::~ConfigurationServiceTask() {}

void ConfigurationServiceTask::runServiceTask()
{
    Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry;
    try
    {
        registry = new Poco::Util::WinRegistryConfiguration(Configurator::REGISTRY_KEY);
    }
    catch (...)
    {
        cancel();
        return;
    }
    if (isCancelled())
        return;

    const Logger logger(kConfigurationLogger);
    TREVALK_METHOD_TRACER(logger, "trevalk::windows::pcsc::ConfigurationServiceTask::runServiceTask");
    resetSessionKey(*registry, logger);
    applyForcedAtr(*registry, logger);
    applyLogFilter(*registry, logger);
    applyLogLevel(*registry, logger);
    applyLogFile(*registry, logger);
}

void ConfigurationServiceTask::resetSessionKey(Poco::Util::AbstractConfiguration& registry,
                                               const Logger& logger)
{
    try
    {
        if (readOrEmpty(registry, "ForcedSessionKeyReset").empty())
            return;
        try
        {
            trevalk::Smartcard::NCryptPersistentAES256Key(kSessionKeyName).remove();
        }
        catch (const trevalk::Smartcard::NCryptPersistentAES256Key::KeyNotFoundException&)
        {
            // Nothing to delete counts as done: a request left standing would
            // delete the key that the user types next.
            registry.setString("ForcedSessionKeyReset", "");
            TREVALK_LOG(logger, 6, "no session key in key store to delete");
            return;
        }
        registry.setString("ForcedSessionKeyReset", "");
        TREVALK_LOG(logger, 6, "deleted session key from key store");
    }
    catch (...)
    {
        // Tried again next cycle: the value stays set.
        logRefusedValue(logger, "ForcedSessionKeyReset");
    }
}

void ConfigurationServiceTask::applyForcedAtr(Poco::Util::AbstractConfiguration& registry,
                                              const Logger& logger)
{
    try
    {
        const std::string text = readOrEmpty(registry, "ForcedAtr");
        if (text == mForcedAtr)
            return;
        if (text.empty())
        {
            TREVALK_LOG(logger, 6, "switching back to original atr which is returned by the smart card");
            mForcedAtr.clear();
            Configurator::instance().setForcedAtr("");
            return;
        }
        trevalk::Smartcard::iso7816::Atr::Create(decodeHexString(text));
        mForcedAtr = text;
        Configurator::instance().setForcedAtr(text);
        TREVALK_LOG(logger, 6, "forcing atr to configured value '" + escapeLogText(text) + "'");
    }
    catch (...)
    {
        // An invalid text changes nothing and is tried again next cycle.
        logRefusedValue(logger, "ForcedAtr");
    }
}

void ConfigurationServiceTask::applyLogFilter(Poco::Util::AbstractConfiguration& registry,
                                              const Logger& logger)
{
    try
    {
        const std::string text = registry.getString("LogFilter");
        if (text == mLogFilter)
            return;
        const LoggerLoglevelConfig filter = Configurator::parseLogFilter(text);
        Logger::setLoggerLogLevels(filter);
        for (const auto& entry : filter.getLevels())
        {
            if (entry.first == kConfigurationLogger)
                continue;
            TREVALK_LOG(logger, 6,
                        "changed specific log level of '" + escapeLogText(entry.first) + "' to '" +
                            std::to_string(entry.second) + "'");
        }
        mLogFilter = text;
        Configurator::instance().setLogFilter(text);
    }
    catch (...)
    {
        logRefusedValue(logger, "LogFilter");
        TREVALK_LOG(logger, 4, std::string("error on changing log filter. ") + kLogFilterSyntax);
        TREVALK_LOG(logger, 4, kLogFilterSyntax);
        TREVALK_LOG(logger, 4, kLogLevelHint);
    }
}

void ConfigurationServiceTask::applyLogLevel(Poco::Util::AbstractConfiguration& registry,
                                             const Logger& logger)
{
    try
    {
        const std::string text = registry.getString("LogLevel");
        if (text == mLogLevel)
            return;
        const int level = parseLogLevel(text);
        Logger::setLogLevel(level);
        Logger::setIndentAllThreads(level > 7);
        Logger::setLogChannels(channelsFor(level));
        TREVALK_LOG(logger, 6, "changed log level to '" + escapeLogText(text) + "'");
        mLogLevel = text;
        Configurator::instance().setLogLevel(text);
    }
    catch (...)
    {
        logRefusedValue(logger, "LogLevel");
        TREVALK_LOG(logger, 4, "error on changing log level");
        TREVALK_LOG(logger, 4, kLogLevelHint);
    }
}

void ConfigurationServiceTask::applyLogFile(Poco::Util::AbstractConfiguration& registry, const Logger& logger)
{
    try
    {
        const std::string path = registry.getString("LogFile");
        if (path == mLogFile)
            return;
        const std::string shown = escapeLogText(path);
        // A relative path would land in the host's current directory, which
        // nobody chose for a log file.
        if (!Poco::Path(path).isAbsolute())
            TREVALK_THROW(logger, 4, InvalidDeviceException, "trevalk::InvalidDeviceException",
                          "log file '" + shown + "' is not an absolute path");
        // With the log file's own mode: a file made here is not world-readable.
        FileLogChannel::createFile(path);
        Poco::File file(path);
        // Poco::File follows a symbolic link, the log file output never writes
        // through one: a link here would pass the checks below and every later
        // line would be lost, so it is refused and the file in force stays.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            TREVALK_THROW(logger, 4, InvalidDeviceException, "trevalk::InvalidDeviceException",
                          "log file '" + shown + "' is a symbolic link");
        if (!file.isFile())
            TREVALK_THROW(logger, 4, InvalidDeviceException, "trevalk::InvalidDeviceException",
                          "log file '" + shown + "' is not a file");
        if (!file.canWrite())
            TREVALK_THROW(logger, 4, InvalidDeviceException, "trevalk::InvalidDeviceException",
                          "log file '" + shown + "' is not writeable");
        Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", path, false));
        TREVALK_LOG(logger, 6, "changing active log file to '" + shown + "'");
        Logger::setLogChannels(channelsFor(Logger::getLogLevel()));
        TREVALK_LOG(logger, 6, "activated this file ('" + shown + "') as the current log file");
        mLogFile = path;
        Configurator::instance().setLogFile(path);
        return;
    }
    catch (const trevalk::Exception&)
    {
        // Its throw line said it all.
    }
    catch (const Poco::RangeException&)
    {
        logRefusedValue(logger, "LogFile");
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(logger, 4, "error on changing log file: '" + escapeLogText(e.what()) + "'");
    }
    catch (...)
    {
        TREVALK_LOG(logger, 4, "error on changing log file");
    }
    // A file that cannot be opened is often one of another account's.
    char user[257] = {};
    DWORD size = sizeof(user);
    if (GetUserNameA(user, &size))
        TREVALK_LOG(logger, 6, std::string("current user is '") + user + "'");
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
