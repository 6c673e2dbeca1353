// The settings of the log file output.
#pragma once

#include <trevalk/Logger.h>

#include <string>

namespace trevalk
{

/// Log file settings, each with the meaning of the Poco FileChannel property
/// of the same role. Defaults: times "utc", path "trevalkcpplibs.log" (taken
/// from the process's current directory), no process id in the name,
/// rotation "daily", archive "timestamp", purgeCount "14". An empty rotation,
/// archive, purgeCount or times text leaves that property unset.
class Logger::FileChannelConfig
{
public:
    static const std::string& defaultTimes();
    static const std::string& defaultPath();
    static const std::string& defaultRotation();
    static const std::string& defaultArchive();
    static const std::string& defaultPurgeCount();

    /// Every field at its default.
    FileChannelConfig();
    /// times, path and appendPid as given; rotation, archive and purgeCount
    /// at their defaults.
    FileChannelConfig(const std::string& times, const std::string& path, bool appendPid);
    FileChannelConfig(const FileChannelConfig& other) = default;
    FileChannelConfig& operator=(const FileChannelConfig& other) = default;
    virtual ~FileChannelConfig();

    std::string getTimes() const;
    std::string getRotation() const;
    std::string getArchive() const;
    std::string getPurgeCount() const;
    bool getAppendPid() const;
    /// The path text as given.
    std::string getPathText() const;

    /// The path the file output writes: the path text (the default path when
    /// it is empty), with "-pid_0x" and the process id in 16 upper-case hex
    /// digits inserted before the last "." of the whole text (appended when
    /// there is none) if appendPid is set, written back in the native form.
    std::string getPath() const;
    /// The same for a given process id.
    std::string getPath(unsigned long long processId) const;

private:
    std::string mTimes;
    std::string mPath;
    bool mAppendPid;
    std::string mRotation;
    std::string mArchive;
    std::string mPurgeCount;
};

} // namespace trevalk
