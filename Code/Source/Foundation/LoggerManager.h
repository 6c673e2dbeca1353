// Internal: the process-wide logging state behind every Logger.
#pragma once

#include "Foundation/LogSplitterChannel.h"
#include "Foundation/LoggerImpl.h"
#include <trevalk/ConcurrentMap.h>
#include <trevalk/ConcurrentObject.h>
#include <trevalk/LoggerFileChannelConfig.h>
#include <trevalk/LoggerLogChannels.h>

#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace trevalk
{

/// One per process, created by the first Logger and living until the process
/// ends. Holds the formatter and channel chain that every message passes
/// (root logger -> FormattingChannel -> LogSplitterChannel -> outputs), the
/// per-logger level table, the indent-all-threads flag, the per-thread trace
/// records and the logger name width. Its state sits in concurrent values; no
/// operation holds two sessions except the indentation lookup, which takes the
/// thread map before the global settings.
class Logger::Impl::Manager
{
public:
    /// The line format of every output.
    static const char* const kPattern;

    struct LogConfig
    {
        bool indentAllThreads = false;
    };

    struct ThreadLogConfig
    {
        std::size_t depth = 0;
        bool traceFlag = false;
    };

    /// The process's manager. The first call creates it under a process-wide
    /// recursive lock; nested calls made by the creating thread while the
    /// manager builds its concurrent values get the published manager, other
    /// threads wait until it is complete.
    static Manager& instance();

    // The calling thread's trace record (a missing record reads as depth 0,
    // flag off, and is created by the first change).
    bool getTraceFlag();
    void setTraceFlag(bool on);
    void raiseDepth();
    /// A depth of 0 stays 0.
    void lowerDepth();
    /// The thread's depth when its trace flag or the indent-all flag is on, else 0.
    std::size_t getIndentationDepth();

    /// Raises the stored name width to the length of name if it is shorter;
    /// returns the (possibly raised) width, at least 32. It never shrinks.
    std::uint64_t getNameWidth(const std::string& name);

    void addChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    void removeChannel(const Poco::AutoPtr<Poco::Channel>& channel);
    void removeAllChannels();
    /// Replaces the outputs with the selected ones (see Logger::setLogChannels).
    void setLogChannels(const LogChannels& channels);
    /// Stores the log file settings under an exclusive session.
    void setFileChannelConfig(const FileChannelConfig& config);
    /// A copy of the stored log file settings, read under a shared session.
    FileChannelConfig getFileChannelConfig();

    /// Formats msg with the line format, as the outputs receive it.
    void format(const Poco::Message& msg, std::string& line);

    void setLogLevel(int level);
    void setLoggerLogLevels(const LoggerLoglevelConfig& config);
    void setIndentAllThreads(bool indentAllThreads);
    int getLogLevel();

private:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void createValues();
    static void applyLevels(const std::map<std::string, int>& levels);
    static unsigned long currentThread();

    Poco::AutoPtr<Poco::PatternFormatter> mFormatter;
    Poco::AutoPtr<LogSplitterChannel> mSplitter;
    Poco::AutoPtr<Poco::FormattingChannel> mFormattingChannel;

    std::unique_ptr<ConcurrentObject<std::map<std::string, int>>> mLevelTable;
    std::unique_ptr<ConcurrentObject<LogConfig>> mConfig;
    std::unique_ptr<ConcurrentMap<unsigned long, ThreadLogConfig>> mThreads;
    std::unique_ptr<ConcurrentObject<std::uint64_t>> mNameWidth;
    std::unique_ptr<ConcurrentObject<FileChannelConfig>> mFileChannelConfig;
};

} // namespace trevalk
