/*
 * Creates the single logging manager on first use, installs the formatter and splitter as the root
 * logger's channel, and keeps the process-wide settings in concurrent values. Creation runs in two
 * steps. The object is published under a recursive lock before its values exist, so calls the
 * creating thread makes while they are built see the manager and fall back to defaults where a
 * value is still null. Other threads take the lock-free path only once the manager is complete. At
 * exit the outputs are dropped, but the manager stays for late log calls.
 */
#include "Foundation/LoggerManager.h"

#include "Foundation/FileLogChannel.h"
#include "Foundation/SystemLogChannel.h"

#include "windows.h"

#include <Poco/ConsoleChannel.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>

namespace trevalk
{

// The %[...] fields are the ones makeMessage sets on every message; %t is the message text with
// its indentation.
const char* const Logger::Impl::Manager::kPattern =
    "%Y-%m-%d, %H:%M:%S.%i, %[ALIGNED_TID], %[PADDED_LOGGERNAME], %[LOGLEVEL], %t, %[SOURCE_FILE]";

namespace
{
// Logger names are padded to at least this width, and to more once a longer name has been seen.
const std::uint64_t kMinimumNameWidth = 32;

typedef Logger::Impl::Manager Manager;

// A function-local static, so the lock is constructed on first use, even when instance() runs
// during another unit's static initialisation.
std::recursive_mutex& creationLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Set once the manager is complete; read without the lock afterwards.
std::atomic<Manager*> gComplete(nullptr);
// Set as soon as the manager object exists (guarded by creationLock), so that
// the creating thread's nested calls find it while its values are being built.
Manager* gPublished = nullptr;

// At the end of the process the outputs are released (and so closed); the
// manager itself stays, so that a late log call is formatted and dropped.
struct ReleaseOutputsAtExit
{
    // Runs among the statics at exit. A manager still being built is not complete and is left
    // alone.
    ~ReleaseOutputsAtExit()
    {
        if (Manager* manager = gComplete.load(std::memory_order_acquire))
            manager->removeAllChannels();
    }
} gReleaseOutputsAtExit;
} // namespace

Logger::Impl::Manager& Logger::Impl::Manager::instance()
{
    // Fast path: the acquire load pairs with the release store below, so a thread that sees the
    // pointer also sees every value createValues made.
    if (Manager* manager = gComplete.load(std::memory_order_acquire))
        return *manager;

    std::lock_guard<std::recursive_mutex> guard(creationLock());
    // Another thread reaches this only after creation is complete; the creating thread reaches it
    // by re-entering through the recursive lock while createValues runs.
    if (gPublished != nullptr)
        return *gPublished;
    // Published before createValues, so nested calls from that step find this manager instead of
    // building a second one.
    gPublished = new Manager();
    gPublished->createValues();
    gComplete.store(gPublished, std::memory_order_release);
    return *gPublished;
}

Logger::Impl::Manager::Manager()
    : mFormatter(new Poco::PatternFormatter(kPattern)), mSplitter(new LogSplitterChannel()),
      mFormattingChannel(new Poco::FormattingChannel(mFormatter, mSplitter))
{
    // Every logger created after this takes the formatting channel from the root, so all messages
    // reach the splitter.
    Poco::Logger::root().setChannel(mFormattingChannel);
}

Logger::Impl::Manager::~Manager() {}

void Logger::Impl::Manager::createValues()
{
    mLevelTable.reset(new ConcurrentObject<std::map<std::string, int>>());
    mConfig.reset(new ConcurrentObject<LogConfig>());
    mThreads.reset(new ConcurrentMap<unsigned long, ThreadLogConfig>());
    mNameWidth.reset(new ConcurrentObject<std::uint64_t>(kMinimumNameWidth));
    mFileChannelConfig.reset(new ConcurrentObject<FileChannelConfig>());
}

// Keys the per-thread records by the Windows thread id.
unsigned long Logger::Impl::Manager::currentThread()
{
    return static_cast<unsigned long>(GetCurrentThreadId());
}

// The concurrent values exist once instance() has returned to anyone but the
// creating thread; the checks below only matter for that thread's nested
// calls while the values are being built.

bool Logger::Impl::Manager::getTraceFlag()
{
    // Without the thread map the flag reads as off.
    if (!mThreads)
        return false;
    auto threads = mThreads->getSharedSession();
    auto record = threads->get()->find(currentThread());
    return record != threads->get()->end() && record->second.traceFlag;
}

void Logger::Impl::Manager::setTraceFlag(bool on)
{
    if (!mThreads)
        return;
    // operator[] creates the record with depth 0 when the thread has none.
    auto threads = mThreads->getExclusiveSession();
    (*threads->get())[currentThread()].traceFlag = on;
}

void Logger::Impl::Manager::raiseDepth()
{
    if (!mThreads)
        return;
    auto threads = mThreads->getExclusiveSession();
    ++(*threads->get())[currentThread()].depth;
}

void Logger::Impl::Manager::lowerDepth()
{
    if (!mThreads)
        return;
    auto threads = mThreads->getExclusiveSession();
    ThreadLogConfig& record = (*threads->get())[currentThread()];
    // Stops at 0, so an extra lower never wraps the unsigned depth.
    if (record.depth > 0)
        --record.depth;
}

// Example: a thread at depth 2 with its trace flag on gets 2, which the caller turns into 8
// spaces. With the flag off it gets 2 only when indentAllThreads is set, and 0 otherwise.
std::size_t Logger::Impl::Manager::getIndentationDepth()
{
    if (!mThreads || !mConfig)
        return 0;
    auto threads = mThreads->getSharedSession();
    auto record = threads->get()->find(currentThread());
    if (record == threads->get()->end() || record->second.depth == 0)
        return 0;
    if (record->second.traceFlag)
        return record->second.depth;
    auto config = mConfig->getSharedSession();
    return config->get()->indentAllThreads ? record->second.depth : 0;
}

// Most calls end under the shared session; only a longer name takes the exclusive one. The width
// is checked again there because another thread may have raised it in between. Example: at width
// 32, a 40-character name raises it to 40, and a later 20-character name gets 40.
std::uint64_t Logger::Impl::Manager::getNameWidth(const std::string& name)
{
    if (!mNameWidth)
        return std::max<std::uint64_t>(kMinimumNameWidth, name.size());
    {
        auto width = mNameWidth->getSharedSession();
        if (*width->get() >= name.size())
            return *width->get();
    }
    auto width = mNameWidth->getExclusiveSession();
    if (*width->get() < name.size())
        *width->get() = name.size();
    return *width->get();
}

void Logger::Impl::Manager::addChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    mSplitter->addChannel(channel);
}

void Logger::Impl::Manager::removeChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    mSplitter->removeChannel(channel);
}

void Logger::Impl::Manager::removeAllChannels()
{
    mSplitter->removeAllChannels();
}

void Logger::Impl::Manager::setLogChannels(const LogChannels& channels)
{
    // Existing outputs are released first, so calling this twice does not duplicate outputs.
    removeAllChannels();
    if (channels.file())
    {
        Poco::AutoPtr<FileLogChannel> file(new FileLogChannel());
        const FileChannelConfig config = getFileChannelConfig();
        // getPath resolves the default file and the process id suffix here, at the moment the
        // output is made.
        const std::pair<const char*, std::string> properties[] = {{"rotation", config.getRotation()},
                                                                  {"archive", config.getArchive()},
                                                                  {"purgeCount", config.getPurgeCount()},
                                                                  {"times", config.getTimes()},
                                                                  {"path", config.getPath()}};
        for (const auto& property : properties)
        {
            // An empty setting is not passed on, which leaves the file channel's own value for it.
            if (!property.second.empty())
                file->setProperty(property.first, property.second);
        }
        addChannel(file);
    }
    if (channels.system())
        addChannel(new SystemLogChannel());
    if (channels.console())
        addChannel(new Poco::ConsoleChannel(std::clog));
}

void Logger::Impl::Manager::setFileChannelConfig(const FileChannelConfig& config)
{
    auto stored = mFileChannelConfig->getExclusiveSession();
    *stored->get() = config;
}

Logger::FileChannelConfig Logger::Impl::Manager::getFileChannelConfig()
{
    auto stored = mFileChannelConfig->getSharedSession();
    return *stored->get();
}

// Used by dump to format each hex line with the outputs' pattern, since those lines are joined
// into one message.
void Logger::Impl::Manager::format(const Poco::Message& msg, std::string& line)
{
    mFormatter->format(msg, line);
}

void Logger::Impl::Manager::applyLevels(const std::map<std::string, int>& levels)
{
    // Poco::Logger::get creates a logger that does not exist yet, so a level can be set before the
    // logger is first used.
    for (const auto& entry : levels)
        Poco::Logger::get(entry.first).setLevel(entry.second);
}

void Logger::Impl::Manager::setLogLevel(int level)
{
    Poco::Logger::root().setLevel(level);
    // Every existing logger: the empty name is the ancestor of all.
    Poco::Logger::setLevel(Poco::Logger::ROOT, level);
    // The per-logger table is applied again afterwards, so its entries override the global level
    // just set.
    auto table = mLevelTable->getExclusiveSession();
    applyLevels(*table->get());
}

void Logger::Impl::Manager::setLoggerLogLevels(const LoggerLoglevelConfig& config)
{
    auto table = mLevelTable->getExclusiveSession();
    *table->get() = config.getLevels();
    applyLevels(*table->get());
}

void Logger::Impl::Manager::setIndentAllThreads(bool indentAllThreads)
{
    auto config = mConfig->getExclusiveSession();
    config->get()->indentAllThreads = indentAllThreads;
}

int Logger::Impl::Manager::getLogLevel()
{
    // Reads only the root's level; a named logger can differ after setLoggerLogLevels.
    return Poco::Logger::root().getLevel();
}

} // namespace trevalk
