#include "Configurator.h"

#include "Foundation/StringFunctions.h"
#include "Smartcard/Atr.h"
#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/LoggerFileChannelConfig.h>
#include <trevalk/LoggerLogChannels.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/WinRegistryConfiguration.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

const char* const Configurator::REGISTRY_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";

namespace
{
const char* const kConfigurationLogger = "trevalk.Logger";
const int kConfigurationLoggerLevel = 6;
} // namespace

Configurator& Configurator::instance()
{
    // Never destroyed: request threads may still ask for it at process exit.
    static Configurator* const configurator = new Configurator();
    return *configurator;
}

Configurator::Configurator() : mConfiguration(new ConcurrentObject<Configuration>()) {}

Configurator::~Configurator() {}

LoggerLoglevelConfig Configurator::parseLogFilter(const std::string& text)
{
    LoggerLoglevelConfig config;
    const Poco::SharedPtr<std::list<std::string>> pieces = splitString(text, ';');
    for (const std::string& piece : *pieces)
    {
        if (piece.empty())
            continue;
        const Poco::SharedPtr<std::list<std::string>> parts = splitString(piece, ':');
        std::string name;
        std::string levelName;
        bool haveName = false;
        bool haveLevel = false;
        for (const std::string& part : *parts)
        {
            if (part.empty())
                break;
            if (!haveName)
            {
                name = part;
                haveName = true;
                continue;
            }
            levelName = part;
            haveLevel = true;
            break;
        }
        if (haveName && haveLevel)
            config.add(name, levelName);
    }
    config.add(kConfigurationLogger, kConfigurationLoggerLevel);
    return config;
}

namespace
{
/// Reads LogLevel, LogFilter and LogFile, in this order, and applies them:
/// the per-logger levels, the level (with the indentation of all threads at
/// "TRACE"), then the log file and the outputs, each step with its lines.
/// Throws whatever a read or a step throws (Poco's NotFoundException for a
/// missing value, RangeException for one over the registry's size limit,
/// InvalidDeviceException for a relative log file path).
void applyRegistryLogSettings(const Logger& logger)
{
    Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry(
        new Poco::Util::WinRegistryConfiguration(Configurator::REGISTRY_KEY));
    const std::string levelText = registry->getString("LogLevel");
    const std::string filterText = registry->getString("LogFilter");
    const std::string fileText = registry->getString("LogFile");
    // A relative path would land in the host's current directory; the
    // empty text keeps the default file there, as without a LogFile.
    if (!fileText.empty() && !Poco::Path(fileText).isAbsolute())
        throw InvalidDeviceException("log file '" + escapeLogText(fileText) + "' is not an absolute path");

    const LoggerLoglevelConfig filter = Configurator::parseLogFilter(filterText);
    Logger::setLoggerLogLevels(filter);
    for (const auto& entry : filter.getLevels())
    {
        if (entry.first == kConfigurationLogger)
            continue;
        TREVALK_LOG(logger, 6,
                    "setting specific log level of '" + escapeLogText(entry.first) + "' to '" +
                        std::to_string(entry.second) + "'");
    }

    const int level = parseLogLevel(levelText);
    Logger::setLogLevel(level);
    Logger::setIndentAllThreads(level > 7);
    TREVALK_LOG(logger, 6, "log level set to '" + escapeLogText(levelText) + "'");

    Logger::setFileChannelConfig(Logger::FileChannelConfig("utc", fileText, false));
    Logger::setLogChannels(level > 4 ? Logger::LogChannels::FILE : Logger::LogChannels::FILE_SYSTEM);
    TREVALK_LOG(logger, 6, "logging configured");
}

/// The warning that says why the registry's settings were refused, for the
/// exception being handled (call it inside a handler only): an oversized
/// value or a relative log file path; empty for any other failure.
std::string refusalText()
{
    try
    {
        throw;
    }
    catch (const Poco::RangeException& e)
    {
        // The registry reads no value over its size limit.
        return "registry value refused: " + escapeLogText(e.displayText());
    }
    catch (const InvalidDeviceException& e)
    {
        return std::string("trevalk::InvalidDeviceException: ") + e.what();
    }
    catch (...)
    {
        // A missing value or a failing step has no warning of its own: the
        // fallback's "logging configured" is all that shows of it.
        return std::string();
    }
}

/// No output at all. Never throws.
void turnLoggingOff()
{
    try
    {
        Logger::setLogLevel("NONE");
        Logger::setLogChannels(Logger::LogChannels::NONE);
    }
    catch (...)
    {
        // Nothing is left to report it with, and it must not leave DllMain's
        // first call: the logging stays as the failed steps left it.
    }
}

/// Level "WARNING", the configuration logger alone at its own level, event
/// log output only; "logging configured", then refused as a warning unless
/// it is empty. If that fails, no output at all. Never throws.
void applyFallbackLogSettings(const Logger& logger, const std::string& refused)
{
    try
    {
        Logger::setLogLevel("WARNING");
        Logger::setLoggerLogLevels(Configurator::parseLogFilter(""));
        Logger::setLogChannels(Logger::LogChannels::SYSTEM);
        TREVALK_LOG(logger, 6, "logging configured");
        if (!refused.empty())
            TREVALK_LOG(logger, 4, refused);
    }
    catch (...)
    {
        // Not passed on, for DllMain's sake as above: logging that cannot be
        // set up is turned off instead.
        turnLoggingOff();
    }
}
} // namespace

void Configurator::initialize()
{
    applyLogSettings();
    applyForcedAtr();
}

void Configurator::applyLogSettings()
{
    const Logger logger(kConfigurationLogger);
    try
    {
        applyRegistryLogSettings(logger);
    }
    catch (...)
    {
        // Not passed on: this runs in DllMain's first call, on the loader
        // thread, where an exception would skip the rest of the process
        // attach (the trace provider, the module handle). The fallback takes over.
        applyFallbackLogSettings(logger, refusalText());
    }
    markInitialized();
}

void Configurator::applyForcedAtr()
{
    const Logger logger(kConfigurationLogger);
    try
    {
        Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry(
            new Poco::Util::WinRegistryConfiguration(REGISTRY_KEY));
        const std::string text = registry->getString("ForcedAtr");
        if (text.empty())
            return;
        Smartcard::iso7816::Atr::Create(decodeHexString(text));
        setForcedAtr(text);
        TREVALK_LOG(logger, 6, "forcing atr to configured value '" + escapeLogText(text) + "'");
    }
    catch (...)
    {
        // No forced answer-to-reset.
    }
}

void Configurator::markInitialized()
{
    try
    {
        auto session = mConfiguration->getExclusiveSession();
        session->get()->initialized = true;
    }
    catch (...)
    {
        // Not passed on, for DllMain's sake: left unmarked, the settings are
        // applied again on its next call.
    }
}

bool Configurator::isInitialized() const
{
    auto session = mConfiguration->getSharedSession();
    return session->get()->initialized;
}

std::string Configurator::getForcedAtr() const
{
    std::string text;
    {
        auto session = mConfiguration->getSharedSession();
        text = session->get()->forcedAtr;
    }
    return decodeHexString(text);
}

Configurator::Configuration Configurator::getConfiguration() const
{
    auto session = mConfiguration->getSharedSession();
    return *session->get();
}

void Configurator::setForcedAtr(const std::string& text)
{
    auto session = mConfiguration->getExclusiveSession();
    session->get()->forcedAtr = text;
}

void Configurator::setLogLevel(const std::string& text)
{
    auto session = mConfiguration->getExclusiveSession();
    session->get()->logLevel = text;
}

void Configurator::setLogFile(const std::string& text)
{
    auto session = mConfiguration->getExclusiveSession();
    session->get()->logFile = text;
}

void Configurator::setLogFilter(const std::string& text)
{
    auto session = mConfiguration->getExclusiveSession();
    session->get()->logFilter = text;
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
