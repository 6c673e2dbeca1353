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
        Poco::AutoPtr<Poco::Util::WinRegistryConfiguration> registry(
            new Poco::Util::WinRegistryConfiguration(REGISTRY_KEY));
        const std::string levelText = registry->getString("LogLevel");
        const std::string filterText = registry->getString("LogFilter");
        const std::string fileText = registry->getString("LogFile");
        // A relative path would land in the host's current directory; the
        // empty text keeps the default file there, as without a LogFile.
        if (!fileText.empty() && !Poco::Path(fileText).isAbsolute())
            throw InvalidDeviceException("log file '" + escapeLogText(fileText) +
                                         "' is not an absolute path");

        const LoggerLoglevelConfig filter = parseLogFilter(filterText);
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
    catch (...)
    {
        std::string refused;
        try
        {
            throw;
        }
        catch (const Poco::RangeException& e)
        {
            // The registry reads no value over its size limit.
            refused = "registry value refused: " + escapeLogText(e.displayText());
        }
        catch (const InvalidDeviceException& e)
        {
            refused = std::string("trevalk::InvalidDeviceException: ") + e.what();
        }
        catch (...)
        {
        }
        try
        {
            Logger::setLogLevel("WARNING");
            Logger::setLoggerLogLevels(parseLogFilter(""));
            Logger::setLogChannels(Logger::LogChannels::SYSTEM);
            TREVALK_LOG(logger, 6, "logging configured");
            if (!refused.empty())
                TREVALK_LOG(logger, 4, refused);
        }
        catch (...)
        {
            try
            {
                Logger::setLogLevel("NONE");
                Logger::setLogChannels(Logger::LogChannels::NONE);
            }
            catch (...)
            {
            }
        }
    }

    try
    {
        auto session = mConfiguration->getExclusiveSession();
        session->get()->initialized = true;
    }
    catch (...)
    {
    }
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
