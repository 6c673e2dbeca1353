// Named loggers: the one logging front end of the system.
#pragma once

#include <trevalk/LoggerLoglevelConfig.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <cstddef>
#include <memory>
#include <string>

namespace trevalk
{

/// A named logger ("trevalk.ConcurrentObject", "trevalk.pcsc.KW7R", ...) over
/// the Poco logger of the same name. A new name takes the level of its nearest
/// existing ancestor in the dotted name space. Log lines are formatted and
/// written synchronously on the calling thread; an output that fails loses the
/// message for itself only, so no log call throws because of an output.
///
/// Use the macros of "Foundation/Log.h" to log: they test is() first and pass
/// the location ("File.cpp(123)") for you.
///
/// log, dump and is may run concurrently on one object; copying and
/// destroying may not.
class Logger
{
public:
    /// Message priorities; a logger at level L passes priorities 1 to L, and
    /// level 0 passes nothing.
    enum Priority
    {
        PRIO_FATAL = 1,
        PRIO_CRITICAL = 2,
        PRIO_ERROR = 3,
        PRIO_WARNING = 4,
        PRIO_NOTICE = 5,
        PRIO_INFORMATION = 6,
        PRIO_DEBUG = 7,
        PRIO_TRACE = 8
    };

    class Impl;
    /// Which outputs the log manager writes to (see <trevalk/LoggerLogChannels.h>).
    class LogChannels;
    /// The settings of the log file output (see <trevalk/LoggerFileChannelConfig.h>).
    class FileChannelConfig;

    /// Creates the process's log manager on the first call.
    explicit Logger(const std::string& name);
    /// Refers to the same Poco logger as other.
    Logger(const Logger& other);
    Logger& operator=(const Logger& other);
    virtual ~Logger();

    /// Logs message at priority, indented by the calling thread's traced
    /// scopes, with location as the line's last column. Throws
    /// InternalErrorException "priority can not be matched" for a priority
    /// outside 1 to 8.
    void log(const std::string& location, const std::string& message, int priority) const;
    /// Like log, with a hex dump of length bytes at data on the following
    /// lines, 32 bytes a line. At most the first 256 bytes are shown; a longer
    /// buffer ends the dump with the line "... " length " bytes, the first 256
    /// shown", so one message stays a few kilobytes whatever the length.
    void dump(const std::string& location, const std::string& message, const void* data, std::size_t length,
              int priority) const;
    /// Whether a message of this priority would be passed (throws as log does).
    /// Inline: for a priority of 1 to 8 it is one comparison with the level.
    bool is(int priority) const
    {
        if (mPocoLogger != nullptr && priority >= PRIO_FATAL && priority <= PRIO_TRACE)
            return mPocoLogger->is(priority);
        return isChecked(priority);
    }
    /// The logger's name.
    std::string getName() const;

    /// Root and every existing logger get level; then the per-logger level
    /// table is applied again.
    static void setLogLevel(int level);
    /// The same with the level given by name (see parseLogLevel).
    static void setLogLevel(const std::string& levelName);
    /// Replaces the per-logger level table and applies each entry to the logger
    /// of exactly that name; loggers created below a name later inherit its level.
    static void setLoggerLogLevels(const LoggerLoglevelConfig& config);
    /// With the flag on, every thread's lines are indented by its traced
    /// scopes; with it off, only the lines of threads inside a scope traced at
    /// level 8.
    static void setIndentAllThreads(bool indentAllThreads);
    /// The root logger's level (6 until a level is set).
    static int getLogLevel();

    /// Adds an output: it receives every passed message already formatted
    /// (Message::getText() is the whole line). Outputs are called one after
    /// the other under one lock; an output that throws loses that message
    /// for itself and the others still get it.
    static void addLogChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    /// Removes one output that addLogChannel added.
    static void removeLogChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    /// Removes every output; messages are then formatted and dropped.
    static void removeLogChannels();
    /// Adds a Poco ConsoleChannel on the standard log stream (std::clog).
    static void addConsoleChannel();

    /// Removes every output, then adds the selected ones in this order: the
    /// log file (with the file settings stored at this moment), the event log
    /// (SystemLogChannel), the console. Throws what the file settings' Poco
    /// properties throw for an invalid rotation, archive, purge count or times
    /// text; the outputs are then left removed.
    static void setLogChannels(const LogChannels& channels);
    /// Stores the log file settings, field by field; they reach the file
    /// output at the next setLogChannels.
    static void setFileChannelConfig(const FileChannelConfig& config);

private:
    std::unique_ptr<Impl> mImpl;
    // The Poco logger that mImpl refers to (it lives as long as mImpl).
    Poco::Logger* mPocoLogger = nullptr;

    const Impl& impl() const;
    bool isChecked(int priority) const;
};

} // namespace trevalk
