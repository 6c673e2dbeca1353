/*
 * Forwards each Logger call to its Impl, which holds a kept Poco logger, and each process-wide
 * setting to the single Manager. Every message goes from that Poco logger through the root channel
 * chain the Manager installs. Output choice, levels and indentation are therefore shared by all
 * Logger objects, while each object carries only its name.
 */
#include <trevalk/Logger.h>

#include "Foundation/LoggerImpl.h"
#include "Foundation/LoggerManager.h"
#include <trevalk/Exception.h>

#include <Poco/ConsoleChannel.h>

#include <iostream>

namespace trevalk
{

// The manager is built first because Poco gives a newly created logger its parent's channel and
// level. The root must already carry the formatting chain when Impl creates the named logger.
Logger::Logger(const std::string& name)
{
    Impl::Manager::instance();
    mImpl.reset(new Impl(name));
    mPocoLogger = mImpl->pocoLogger();
}

// The copy gets its own Impl, which refers to the same Poco logger, so copies log under the same
// name and levels.
Logger::Logger(const Logger& other) : mImpl(new Impl(other.impl())), mPocoLogger(mImpl->pocoLogger()) {}

Logger& Logger::operator=(const Logger& other)
{
    if (this != &other)
    {
        mImpl.reset(new Impl(other.impl()));
        mPocoLogger = mImpl->pocoLogger();
    }
    return *this;
}

Logger::~Logger() {}

// Every member call goes through here, so a Logger without an Impl throws instead of dereferencing
// null.
const Logger::Impl& Logger::impl() const
{
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return *mImpl;
}

void Logger::log(const std::string& location, const std::string& message, int priority) const
{
    impl().log(location, message, priority);
}

void Logger::dump(const std::string& location, const std::string& message, const void* data,
                  std::size_t length, int priority) const
{
    impl().dump(location, message, data, length, priority);
}

bool Logger::isChecked(int priority) const
{
    return impl().is(priority);
}

std::string Logger::getName() const
{
    return impl().getName();
}

void Logger::setLogLevel(int level)
{
    Impl::Manager::instance().setLogLevel(level);
}

void Logger::setLogLevel(const std::string& levelName)
{
    // An unknown name parses to 0 after a warning, so setLogLevel("bogus") sets level 0 rather
    // than failing.
    Impl::Manager::instance().setLogLevel(parseLogLevel(levelName));
}

void Logger::setLoggerLogLevels(const LoggerLoglevelConfig& config)
{
    Impl::Manager::instance().setLoggerLogLevels(config);
}

void Logger::setIndentAllThreads(bool indentAllThreads)
{
    Impl::Manager::instance().setIndentAllThreads(indentAllThreads);
}

int Logger::getLogLevel()
{
    return Impl::Manager::instance().getLogLevel();
}

void Logger::addLogChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    Impl::Manager::instance().addChannel(channel);
}

void Logger::removeLogChannel(const Poco::AutoPtr<Poco::Channel>& channel)
{
    Impl::Manager::instance().removeChannel(channel);
}

void Logger::removeLogChannels()
{
    Impl::Manager::instance().removeAllChannels();
}

void Logger::setLogChannels(const LogChannels& channels)
{
    Impl::Manager::instance().setLogChannels(channels);
}

void Logger::setFileChannelConfig(const FileChannelConfig& config)
{
    Impl::Manager::instance().setFileChannelConfig(config);
}

// Adds std::clog next to the outputs already present, while setLogChannels replaces them all.
void Logger::addConsoleChannel()
{
    Impl::Manager::instance().addChannel(new Poco::ConsoleChannel(std::clog));
}

} // namespace trevalk
