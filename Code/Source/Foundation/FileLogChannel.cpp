/*
 * Writes each log message to a file that is opened, checked for rotation, appended to and closed
 * within one log call under one mutex. setProperty hands every property to Poco's FileChannel
 * first, then copies path, times, archive, purgeCount and rotation into this class's own fields,
 * which the write path reads. When mustRotate finds the file due, log closes it and archive
 * renames it aside by number or by time stamp and purges old archives. A fresh file is then opened
 * at the same path.
 */
#include "Foundation/FileLogChannel.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include "windows.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>
#include <vector>

namespace trevalk
{

namespace
{
// "%Y%m%d%H%M%S%i": the time stamp of an archive's name.
const std::size_t kStampLength = 17;

// Indexed like tm_wday, with 0 for Sunday. Only a day's first three letters are compared, so
// "monday" and "Mon" both give 1.
const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Seconds between 1 January 1601 and 1 January 1970.
const long long kFileTimeEpoch = 11644473600LL;

// Owns one handle and closes it on destruction or on reset. INVALID_HANDLE_VALUE marks it empty,
// so a failed CreateFileA result can be stored and is never closed.
class FileHandle
{
public:
    explicit FileHandle(HANDLE handle) : mHandle(handle) {}
    ~FileHandle() { reset(INVALID_HANDLE_VALUE); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return mHandle; }
    void reset(HANDLE handle)
    {
        if (mHandle != INVALID_HANDLE_VALUE)
            CloseHandle(mHandle);
        mHandle = handle;
    }

private:
    HANDLE mHandle;
};

// Returns whether the single WriteFile call succeeded. log passes the text and its line feed
// together, so each message goes out in one call.
bool writeAll(HANDLE file, const std::string& data)
{
    DWORD written = 0;
    return WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != FALSE;
}

bool exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void moveFile(const std::string& from, const std::string& to)
{
    MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Seconds since 1970.
long long secondsOf(const FILETIME& time)
{
    // FILETIME counts 100-nanosecond ticks since 1601. Dividing by 10,000,000 gives seconds, and
    // subtracting the offset gives seconds since 1970, comparable with std::time.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<long long>(ticks / 10000000ULL) - kFileTimeEpoch;
}

// The system's text for a Win32 error code.
std::string errorText(DWORD error)
{
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                            FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    // FormatMessageA returns the characters written, or 0 with no text. Trailing spaces and line
    // ends are stripped, and an empty result becomes "error 5" for code 5.
    std::string result(text, length);
    while (!result.empty() && (result.back() == ' ' || result.back() == '\r' || result.back() == '\n'))
        result.pop_back();
    return result.empty() ? "error " + std::to_string(error) : result;
}

// Win32 error codes, with the system's texts.
class Win32Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int error) const override { return errorText(static_cast<DWORD>(error)); }
};

const std::error_category& win32Category()
{
    static const Win32Category category;
    return category;
}

// "HH:MM" as minutes of the day; throws for anything else.
int parseTimeOfDay(const std::string& text)
{
    // For example, " 8:30" gives 8 * 60 + 30 = 510. "24:00", "8:60" or "8" throw
    // InvalidArgumentException, and a part that is not a number throws from NumberParser.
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

// The defaults are UTC times, no rotation, numbered archives and no purge. mPath starts empty, so
// log drops every message until a path is set.
FileLogChannel::FileLogChannel()
    : mLocalTimes(false), mRotation(Rotation::NEVER), mRotationSize(0), mRotationSeconds(0),
      mRotationWeekday(-1), mRotationMonthday(0), mRotationMinuteOfDay(0), mArchiveByNumber(true),
      mPurgeCount(0)
{
}

FileLogChannel::~FileLogChannel() {}

void FileLogChannel::createFile(const std::string& path)
{
    // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link there is not followed.
    const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // CREATE_NEW fails rather than opening or truncating, so an existing file keeps its content. A
    // newly made file is closed at once, empty.
    if (file != INVALID_HANDLE_VALUE)
    {
        CloseHandle(file);
        return;
    }
    const DWORD error = GetLastError();
    // Something is there already (a plain file, or anything else that the caller checks).
    if (error == ERROR_FILE_EXISTS)
        return;
    // The category turns the code into the system's text, so what() carries both the path and that
    // text.
    throw std::system_error(static_cast<int>(error), win32Category(),
                            "cannot create log file '" + path + "'");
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
    // Maps each Poco property name to the step that copies it here. Names not listed are left to
    // Poco alone.
    static const struct
    {
        const std::string* name;
        void (FileLogChannel::*apply)(const std::string& value);
    } kSetters[] = {{&PROP_PATH, &FileLogChannel::applyPath},
                    {&PROP_TIMES, &FileLogChannel::applyTimes},
                    {&PROP_ARCHIVE, &FileLogChannel::applyArchive},
                    {&PROP_PURGECOUNT, &FileLogChannel::applyPurgeCount},
                    {&PROP_ROTATION, &FileLogChannel::applyRotation}};
    // The lock is taken after Poco's setter, so an invalid value throws before any field here
    // changes. log holds the same mutex, so it never sees a rotation half applied.
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto& setter : kSetters)
    {
        if (name == *setter.name)
        {
            (this->*setter.apply)(value);
            return;
        }
    }
}

void FileLogChannel::applyPath(const std::string& value)
{
    mPath = value;
}

void FileLogChannel::applyTimes(const std::string& value)
{
    mLocalTimes = (value == "local");
}

void FileLogChannel::applyArchive(const std::string& value)
{
    mArchiveByNumber = (value == "number");
}

void FileLogChannel::applyPurgeCount(const std::string& value)
{
    // Empty, or "none" in any letter case, means no purge. Otherwise the value is the number of
    // archives to keep, e.g. "5".
    mPurgeCount =
        (value.empty() || Poco::icompare(value, "none") == 0) ? 0 : Poco::NumberParser::parse(value);
}

void FileLogChannel::applyRotation(const std::string& value)
{
    // The forms that Poco's FileChannel accepts: "never", "daily", "weekly",
    // "monthly", "[day,] HH:MM", "<n> seconds|minutes|hours|days|weeks|months",
    // "<n>", "<n> K", "<n> M".
    mRotation = Rotation::AT_TIME;
    // The day and time are reset first, so a value sets only what it names: "daily" ends as any
    // day at 00:00.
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
        // Weekly means Monday at 00:00; monthly means the first of the month at 00:00.
        mRotationWeekday = 1;
        return;
    }
    if (value == "monthly")
    {
        mRotationMonthday = 1;
        return;
    }
    // A comma or colon marks the time-of-day forms; every other form starts with a number.
    if (value.find(',') != std::string::npos || value.find(':') != std::string::npos)
        applyRotationTime(value);
    else
        applyRotationCount(value);
}

void FileLogChannel::applyRotationTime(const std::string& value)
{
    const std::string::size_type comma = value.find(',');
    if (comma != std::string::npos)
    {
        const std::string day = Poco::toLower(Poco::trim(value.substr(0, comma)));
        int monthday = 0;
        // "15, 02:00" sets month day 15 and minute 120. "mon, 08:30" sets weekday 1 and minute
        // 510.
        if (Poco::NumberParser::tryParse(day, monthday))
            mRotationMonthday = monthday;
        for (int i = 0; i < 7; ++i)
        {
            if (day.compare(0, 3, kWeekdays[i]) == 0)
                mRotationWeekday = i;
        }
    }
    mRotationMinuteOfDay = parseTimeOfDay(comma == std::string::npos ? value : value.substr(comma + 1));
}

void FileLogChannel::applyRotationCount(const std::string& value)
{
    std::size_t position = 0;
    // The leading digits are the count and the trimmed rest is the unit: "10 K" gives 10 and "K".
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
    // An interval unit gives an INTERVAL rotation, e.g. "2 hours" is 7200 seconds. Months count as
    // 30 days.
    for (const auto& interval : kIntervals)
    {
        if (unit == interval.unit)
        {
            mRotation = Rotation::INTERVAL;
            mRotationSeconds = static_cast<long long>(count) * interval.seconds;
            return;
        }
    }
    // Any other unit means a size: "10 K" is 10240 bytes, "1 M" is 1048576, and a bare "500" is
    // 500 bytes.
    mRotation = Rotation::SIZE;
    mRotationSize = count * (unit == "K" ? 1024ULL : unit == "M" ? 1024ULL * 1024ULL : 1ULL);
}

long long FileLogChannel::lastRotationTime(long long now) const
{
    // Walks back day by day (at most a month and a bit) to the most recent
    // day that matches, at the rotation's time of day.
    for (int daysBack = 0; daysBack < 40; ++daysBack)
    {
        // Each step goes back a whole 86400 seconds from now and reads that day's fields in local
        // time or UTC.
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
        // With -1, mktime decides itself whether daylight saving applies to the local time.
        fields.tm_isdst = -1;
        const long long at = mLocalTimes ? static_cast<long long>(std::mktime(&fields))
                                         : static_cast<long long>(::timegm(&fields));
        // The rotation time on day 0 may still be ahead. With daily 02:00 and now at 01:00, day 0
        // is skipped and yesterday's 02:00 is returned.
        if (at <= now)
            return at;
    }
    // Returns 0 when none of the 40 days matched, so mustRotate does not rotate a file written
    // after 1970.
    return 0;
}

bool FileLogChannel::mustRotate(HANDLE file) const
{
    LARGE_INTEGER size;
    // A file that is empty, or whose size cannot be read, is never rotated.
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0)
        return false;
    const long long now = static_cast<long long>(std::time(nullptr));
    switch (mRotation)
    {
    case Rotation::NEVER:
        return false;
    case Rotation::SIZE:
        // For example, with "10 K" a file of 10240 bytes or more is moved aside before the next
        // message.
        return static_cast<unsigned long long>(size.QuadPart) >= mRotationSize;
    case Rotation::AT_TIME:
    {
        // Last written before the most recent rotation time.
        FILETIME lastWrite;
        if (!GetFileTime(file, nullptr, nullptr, &lastWrite))
            return false;
        // The file rotates when its last write came before the most recent rotation time.
        return secondsOf(lastWrite) < lastRotationTime(now);
    }
    case Rotation::INTERVAL:
    {
        // 0: the file system does not record when the file was made.
        FILETIME creation;
        if (!GetFileTime(file, &creation, nullptr, nullptr) ||
            (creation.dwLowDateTime == 0 && creation.dwHighDateTime == 0))
            return false;
        // Age counts from the file's creation; archive moves the old file away, so the next file
        // is newly created.
        return now - secondsOf(creation) >= mRotationSeconds;
    }
    }
    return false;
}

void FileLogChannel::archive() const
{
    if (mArchiveByNumber)
    {
        // Counts the consecutive numbered archives. With .0 and .1 present, highest is 2; the loop
        // then moves .1 to .2 and .0 to .1, which frees .0 for the current file.
        int highest = 0;
        while (exists(mPath + "." + std::to_string(highest)))
            ++highest;
        for (int n = highest; n > 0; --n)
            moveFile(mPath + "." + std::to_string(n - 1), mPath + "." + std::to_string(n));
        moveFile(mPath, mPath + ".0");
    }
    else
    {
        const std::string stamp =
            mLocalTimes ? Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y%m%d%H%M%S%i")
                        : Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y%m%d%H%M%S%i");
        std::string target = mPath + "." + stamp;
        // Two rotations within the same millisecond add .1, .2 and so on, so neither overwrites
        // the other.
        for (int n = 1; exists(target); ++n)
            target = mPath + "." + stamp + "." + std::to_string(n);
        moveFile(mPath, target);
    }
    purge();
}

void FileLogChannel::purge() const
{
    if (mPurgeCount <= 0)
        return;
    if (mArchiveByNumber)
    {
        // Deletes numbered archives from mPurgeCount upward until the first gap. With a purge
        // count of 3, .3 and later go while .0 to .2 stay.
        for (int n = mPurgeCount; exists(mPath + "." + std::to_string(n)); ++n)
            DeleteFileA((mPath + "." + std::to_string(n)).c_str());
        return;
    }
    // Time-stamped archives sort by their names, oldest first.
    const std::string::size_type slash = mPath.rfind('/');
    // FindFirstFileA yields bare names, so the folder, taken up to the last '/', is put back
    // before deleting.
    const std::string folder = slash == std::string::npos ? "." : mPath.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? mPath : mPath.substr(slash + 1)) + ".";
    std::vector<std::string> archives;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((mPath + ".*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::string name = entry.cFileName;
            // Only names with 17 digits right after the file's name and a dot count as archives.
            // Other files matching path.* are never deleted.
            if (name.size() >= prefix.size() + kStampLength && name.compare(0, prefix.size(), prefix) == 0 &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                            name.begin() + static_cast<std::ptrdiff_t>(prefix.size() + kStampLength),
                            [](char c) { return c >= '0' && c <= '9'; }))
                archives.push_back(name);
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    // The fixed-width stamp makes name order equal to time order.
    std::sort(archives.begin(), archives.end());
    const std::size_t keep = static_cast<std::size_t>(mPurgeCount);
    // Keeps the last keep names: with 5 archives and keep 2, indexes 0, 1 and 2 are deleted.
    for (std::size_t i = 0; i + keep < archives.size(); ++i)
        DeleteFileA((slash == std::string::npos ? archives[i] : folder + archives[i]).c_str());
}

HANDLE FileLogChannel::openFile() const
{
    // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link planted at the path is
    // never written through; anything there that is not a plain file (a FIFO
    // that would hang the logging thread) is refused.
    return CreateFileA(mPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void FileLogChannel::log(const Poco::Message& msg)
{
    try
    {
        // One lock covers open, rotate and write, so messages from several threads come out whole
        // and only one rotation runs at a time.
        std::lock_guard<std::mutex> guard(mMutex);
        if (mPath.empty())
            return;
        FileHandle file(openFile());
        if (file.get() == INVALID_HANDLE_VALUE)
            return;
        if (mustRotate(file.get()))
        {
            // The handle is closed before archive renames the file, because it was opened without
            // FILE_SHARE_DELETE, which renaming an open file needs.
            file.reset(INVALID_HANDLE_VALUE);
            archive();
            // OPEN_ALWAYS creates a new empty file at the path that archive has just vacated.
            file.reset(openFile());
            if (file.get() == INVALID_HANDLE_VALUE)
                return;
        }
        // FILE_APPEND_DATA puts each write at the current end of the file, even when another
        // process appends to it too.
        writeAll(file.get(), msg.getText() + "\n");
    }
    catch (...)
    {
        // The message is lost for this output only.
    }
}

} // namespace trevalk
