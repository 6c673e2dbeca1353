// The reader driver's configuration from the registry.
#pragma once

#include <trevalk/ConcurrentObject.h>
#include <trevalk/LoggerLoglevelConfig.h>

#include <Poco/SharedPtr.h>

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// The driver's process-wide configuration: applies the registry's logging
/// settings and forced answer-to-reset when the driver is loaded, and holds
/// the values in force afterwards. Every operation may be called from any
/// thread; the settings sit in a concurrent value, and no operation holds
/// more than one session on it.
class Configurator
{
public:
    /// The registry key of the driver's settings.
    static const char* const REGISTRY_KEY;

    struct Configuration
    {
        /// Set once initialize has applied the logging settings.
        bool initialized = false;
        /// The last LogLevel, LogFile and LogFilter texts the configuration
        /// task applied.
        std::string logLevel;
        std::string logFile;
        std::string logFilter;
        /// The ForcedAtr text in force; empty when none.
        std::string forcedAtr;
    };

    /// The process's one Configurator, created by the first call (from any
    /// thread; two first calls never create two). It lives until the process ends.
    static Configurator& instance();

    virtual ~Configurator();

    /// Applies LogLevel, LogFilter and LogFile from the registry to the
    /// logging (file output at every level, event log too from "NONE" to
    /// "WARNING", indentation of all threads at "TRACE"), falling back to
    /// level "WARNING" with event-log output only when a value is missing or a
    /// step fails, and to no output at all if that fails too; then takes a
    /// valid ForcedAtr. Marks the configuration initialized. Never throws.
    void initialize();

    bool isInitialized() const;
    /// The forced answer-to-reset's bytes; empty when none is set. Throws
    /// Poco's DataFormatException only for a stored text that is no hex.
    std::string getForcedAtr() const;
    /// A copy of the whole record.
    Configuration getConfiguration() const;

    void setForcedAtr(const std::string& text);
    void setLogLevel(const std::string& text);
    void setLogFile(const std::string& text);
    void setLogFilter(const std::string& text);

    /// The per-logger levels of a LogFilter text "name:level;name:level;...":
    /// pieces without both a name and a level are skipped, a level name
    /// outside the table gives 0 (with the warning of parseLogLevel), the first
    /// entry of a name wins, and "trevalk.Logger" is added at 6 unless the text
    /// names it. Nothing is trimmed.
    static LoggerLoglevelConfig parseLogFilter(const std::string& text);

private:
    Configurator();
    Configurator(const Configurator&) = delete;
    Configurator& operator=(const Configurator&) = delete;

    /// The logging half of initialize: the registry's settings, else the
    /// fallbacks; then marks the configuration initialized. Never throws.
    void applyLogSettings();
    /// The forced answer-to-reset half of initialize. Never throws.
    void applyForcedAtr();
    /// Sets the initialized field, under an exclusive session. Never throws.
    void markInitialized();

    Poco::SharedPtr<ConcurrentObject<Configuration>> mConfiguration;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
