// The choice of log outputs: log file, event log, console.
#pragma once

#include <trevalk/Logger.h>

namespace trevalk
{

/// Three flags, one per output: file, event log (system), console. The eight
/// presets cover every combination; the argument of Logger::setLogChannels.
class Logger::LogChannels
{
public:
    static const LogChannels NONE;
    static const LogChannels FILE;
    static const LogChannels SYSTEM;
    static const LogChannels CONSOLE;
    static const LogChannels FILE_SYSTEM;
    static const LogChannels FILE_CONSOLE;
    static const LogChannels SYSTEM_CONSOLE;
    static const LogChannels ALL;

    constexpr LogChannels(bool file, bool system, bool console)
        : mFile(file), mSystem(system), mConsole(console)
    {
    }

    bool file() const { return mFile; }
    bool system() const { return mSystem; }
    bool console() const { return mConsole; }

    bool operator==(const LogChannels& other) const
    {
        return mFile == other.mFile && mSystem == other.mSystem && mConsole == other.mConsole;
    }
    bool operator!=(const LogChannels& other) const { return !(*this == other); }

private:
    bool mFile;
    bool mSystem;
    bool mConsole;
};

} // namespace trevalk
