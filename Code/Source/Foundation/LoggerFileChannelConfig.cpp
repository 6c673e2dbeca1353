/*
 * Holds the settings for the log file output as strings, ready to be passed on as file channel
 * properties, with a default for each. The path is resolved on request. An empty path falls back
 * to the default file, and with appendPid the process id goes before the last dot, so processes
 * sharing one configuration write separate files.
 */
#include <trevalk/LoggerFileChannelConfig.h>

#include "Foundation/StringFunctions.h"

#include <Poco/Path.h>

#include "windows.h"

namespace trevalk
{

const std::string& Logger::FileChannelConfig::defaultTimes()
{
    static const std::string text("utc");
    return text;
}

const std::string& Logger::FileChannelConfig::defaultPath()
{
    static const std::string text("trevalkcpplibs.log");
    return text;
}

const std::string& Logger::FileChannelConfig::defaultRotation()
{
    static const std::string text("daily");
    return text;
}

const std::string& Logger::FileChannelConfig::defaultArchive()
{
    static const std::string text("timestamp");
    return text;
}

const std::string& Logger::FileChannelConfig::defaultPurgeCount()
{
    // Kept as text because the settings are handed to the file channel as string properties.
    static const std::string text("14");
    return text;
}

// The default uses UTC times, the default file name and no process id. Rotation, archive and purge
// count take their defaults in every constructor.
Logger::FileChannelConfig::FileChannelConfig() : FileChannelConfig(defaultTimes(), defaultPath(), false) {}

Logger::FileChannelConfig::FileChannelConfig(const std::string& times, const std::string& path,
                                             bool appendPid)
    : mTimes(times), mPath(path), mAppendPid(appendPid), mRotation(defaultRotation()),
      mArchive(defaultArchive()), mPurgeCount(defaultPurgeCount())
{
}

Logger::FileChannelConfig::~FileChannelConfig() {}

std::string Logger::FileChannelConfig::getTimes() const
{
    return mTimes;
}

std::string Logger::FileChannelConfig::getRotation() const
{
    return mRotation;
}

std::string Logger::FileChannelConfig::getArchive() const
{
    return mArchive;
}

std::string Logger::FileChannelConfig::getPurgeCount() const
{
    return mPurgeCount;
}

bool Logger::FileChannelConfig::getAppendPid() const
{
    return mAppendPid;
}

std::string Logger::FileChannelConfig::getPathText() const
{
    return mPath;
}

// Uses the id of the calling process from the Windows API.
std::string Logger::FileChannelConfig::getPath() const
{
    return getPath(static_cast<unsigned long long>(GetCurrentProcessId()));
}

std::string Logger::FileChannelConfig::getPath(unsigned long long processId) const
{
    // An empty path would leave the file output without a file, and Poco's
    // FileChannel fails every message then: the default file is used.
    std::string path = mPath.empty() ? defaultPath() : mPath;
    if (mAppendPid)
    {
        // Example: "trevalk.log" with appendPid becomes "trevalk-pid_0x<hex id>.log"; a path
        // without a dot, such as "trevalk", gets the suffix at its end.
        const std::string id = "-pid_0x" + encodeHexNumber(processId, 16);
        const std::string::size_type dot = path.rfind('.');
        if (dot == std::string::npos)
            path += id;
        else
            path.insert(dot, id);
    }
    // Poco::Path rewrites the text in the platform's path form.
    return Poco::Path(path).toString();
}

} // namespace trevalk
