#include "Foundation/FileLogChannel.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace trevalk
{

namespace
{
// "%Y%m%d%H%M%S%i": the time stamp of an archive's name.
const std::size_t kStampLength = 17;

const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

class Descriptor
{
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }
    void reset(int fd)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// "HH:MM" as minutes of the day; throws for anything else.
int parseTimeOfDay(const std::string& text)
{
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        throw Poco::InvalidArgumentException("rotation", text);
    const int hours = Poco::NumberParser::parse(Poco::trim(text.substr(0, colon)));
    const int minutes = Poco::NumberParser::parse(Poco::trim(text.substr(colon + 1)));
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        throw Poco::InvalidArgumentException("rotation", text);
    return hours * 60 + minutes;
}
} // namespace

FileLogChannel::FileLogChannel()
    : mLocalTimes(false), mRotation(Rotation::NEVER), mRotationSize(0), mRotationSeconds(0),
      mRotationWeekday(-1), mRotationMonthday(0), mRotationMinuteOfDay(0), mArchiveByNumber(true),
      mPurgeCount(0)
{
}

FileLogChannel::~FileLogChannel() {}

void FileLogChannel::createFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          static_cast<mode_t>(kFileMode));
    if (fd >= 0)
    {
        ::close(fd);
        return;
    }
    if (errno == EEXIST)
        return;
    throw std::system_error(errno, std::generic_category(), "cannot create log file '" + path + "'");
}

void FileLogChannel::open() {}

void FileLogChannel::close() {}

void FileLogChannel::setProperty(const std::string& name, const std::string& value)
{
    // Poco checks times only together with a rotation.
    if (name == PROP_TIMES && value != "utc" && value != "local")
        throw Poco::InvalidArgumentException("times", value);
    // Poco checks the value and throws for an invalid one.
    Poco::FileChannel::setProperty(name, value);
    std::lock_guard<std::mutex> guard(mMutex);
    if (name == PROP_PATH)
    {
        mPath = value;
        return;
    }
    if (name == PROP_TIMES)
    {
        mLocalTimes = (value == "local");
        return;
    }
    if (name == PROP_ARCHIVE)
    {
        mArchiveByNumber = (value == "number");
        return;
    }
    if (name == PROP_PURGECOUNT)
    {
        mPurgeCount =
            (value.empty() || Poco::icompare(value, "none") == 0) ? 0 : Poco::NumberParser::parse(value);
        return;
    }
    if (name != PROP_ROTATION)
        return;

    // The forms that Poco's FileChannel accepts: "never", "daily", "weekly",
    // "monthly", "[day,] HH:MM", "<n> seconds|minutes|hours|days|weeks|months",
    // "<n>", "<n> K", "<n> M".
    mRotation = Rotation::AT_TIME;
    mRotationWeekday = -1;
    mRotationMonthday = 0;
    mRotationMinuteOfDay = 0;
    if (value == "never")
    {
        mRotation = Rotation::NEVER;
        return;
    }
    if (value == "daily")
        return;
    if (value == "weekly")
    {
        mRotationWeekday = 1;
        return;
    }
    if (value == "monthly")
    {
        mRotationMonthday = 1;
        return;
    }
    const std::string::size_type comma = value.find(',');
    if (comma != std::string::npos || value.find(':') != std::string::npos)
    {
        if (comma != std::string::npos)
        {
            const std::string day = Poco::toLower(Poco::trim(value.substr(0, comma)));
            int monthday = 0;
            if (Poco::NumberParser::tryParse(day, monthday))
                mRotationMonthday = monthday;
            for (int i = 0; i < 7; ++i)
            {
                if (day.compare(0, 3, kWeekdays[i]) == 0)
                    mRotationWeekday = i;
            }
        }
        mRotationMinuteOfDay = parseTimeOfDay(comma == std::string::npos ? value : value.substr(comma + 1));
        return;
    }
    std::size_t position = 0;
    while (position < value.size() && value[position] >= '0' && value[position] <= '9')
        ++position;
    const unsigned long long count = Poco::NumberParser::parseUnsigned64(value.substr(0, position));
    const std::string unit = Poco::trim(value.substr(position));
    static const struct
    {
        const char* unit;
        long long seconds;
    } kIntervals[] = {{"seconds", 1},  {"minutes", 60},      {"hours", 3600},
                      {"days", 86400}, {"weeks", 7 * 86400}, {"months", 30 * 86400}};
    for (const auto& interval : kIntervals)
    {
        if (unit == interval.unit)
        {
            mRotation = Rotation::INTERVAL;
            mRotationSeconds = static_cast<long long>(count) * interval.seconds;
            return;
        }
    }
    mRotation = Rotation::SIZE;
    mRotationSize = count * (unit == "K" ? 1024ULL : unit == "M" ? 1024ULL * 1024ULL : 1ULL);
}

long long FileLogChannel::lastRotationTime(long long now) const
{
    // Walks back day by day (at most a month and a bit) to the most recent
    // day that matches, at the rotation's time of day.
    for (int daysBack = 0; daysBack < 40; ++daysBack)
    {
        const std::time_t day = static_cast<std::time_t>(now - 86400LL * daysBack);
        std::tm fields{};
        if (mLocalTimes)
            ::localtime_r(&day, &fields);
        else
            ::gmtime_r(&day, &fields);
        if (mRotationWeekday >= 0 && fields.tm_wday != mRotationWeekday)
            continue;
        if (mRotationMonthday > 0 && fields.tm_mday != mRotationMonthday)
            continue;
        fields.tm_hour = mRotationMinuteOfDay / 60;
        fields.tm_min = mRotationMinuteOfDay % 60;
        fields.tm_sec = 0;
        fields.tm_isdst = -1;
        const long long at = mLocalTimes ? static_cast<long long>(std::mktime(&fields))
                                         : static_cast<long long>(::timegm(&fields));
        if (at <= now)
            return at;
    }
    return 0;
}

bool FileLogChannel::mustRotate(int fd) const
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size == 0)
        return false;
    const long long now = static_cast<long long>(std::time(nullptr));
    switch (mRotation)
    {
    case Rotation::NEVER:
        return false;
    case Rotation::SIZE:
        return static_cast<unsigned long long>(status.st_size) >= mRotationSize;
    case Rotation::AT_TIME:
        // Last written before the most recent rotation time.
        return static_cast<long long>(status.st_mtime) < lastRotationTime(now);
    case Rotation::INTERVAL:
    {
        struct statx extended;
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) != 0 || !(extended.stx_mask & STATX_BTIME))
            return false;
        return now - static_cast<long long>(extended.stx_btime.tv_sec) >= mRotationSeconds;
    }
    }
    return false;
}

void FileLogChannel::archive() const
{
    if (mArchiveByNumber)
    {
        int highest = 0;
        while (exists(mPath + "." + std::to_string(highest)))
            ++highest;
        for (int n = highest; n > 0; --n)
            ::rename((mPath + "." + std::to_string(n - 1)).c_str(),
                     (mPath + "." + std::to_string(n)).c_str());
        ::rename(mPath.c_str(), (mPath + ".0").c_str());
    }
    else
    {
        const std::string stamp =
            mLocalTimes ? Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y%m%d%H%M%S%i")
                        : Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y%m%d%H%M%S%i");
        std::string target = mPath + "." + stamp;
        for (int n = 1; exists(target); ++n)
            target = mPath + "." + stamp + "." + std::to_string(n);
        ::rename(mPath.c_str(), target.c_str());
    }
    purge();
}

void FileLogChannel::purge() const
{
    if (mPurgeCount <= 0)
        return;
    if (mArchiveByNumber)
    {
        for (int n = mPurgeCount; exists(mPath + "." + std::to_string(n)); ++n)
            ::unlink((mPath + "." + std::to_string(n)).c_str());
        return;
    }
    // Time-stamped archives sort by their names, oldest first.
    const std::string::size_type slash = mPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : mPath.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? mPath : mPath.substr(slash + 1)) + ".";
    std::vector<std::string> archives;
    if (DIR* directory = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(directory))
        {
            const std::string name = entry->d_name;
            if (name.size() >= prefix.size() + kStampLength && name.compare(0, prefix.size(), prefix) == 0 &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                            name.begin() + static_cast<std::ptrdiff_t>(prefix.size() + kStampLength),
                            [](char c) { return c >= '0' && c <= '9'; }))
                archives.push_back(name);
        }
        ::closedir(directory);
    }
    std::sort(archives.begin(), archives.end());
    const std::size_t keep = static_cast<std::size_t>(mPurgeCount);
    for (std::size_t i = 0; i + keep < archives.size(); ++i)
        ::unlink((slash == std::string::npos ? archives[i] : folder + archives[i]).c_str());
}

int FileLogChannel::openFile() const
{
    // O_NOFOLLOW: a symbolic link planted at the path is never written
    // through; O_NONBLOCK: a FIFO there does not hang the logging thread.
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          static_cast<mode_t>(kFileMode));
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void FileLogChannel::log(const Poco::Message& msg)
{
    try
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mPath.empty())
            return;
        Descriptor file(openFile());
        if (file.get() < 0)
            return;
        if (mustRotate(file.get()))
        {
            file.reset(-1);
            archive();
            file.reset(openFile());
            if (file.get() < 0)
                return;
        }
        writeAll(file.get(), msg.getText() + "\n");
    }
    catch (...)
    {
        // The message is lost for this output only.
    }
}

} // namespace trevalk
