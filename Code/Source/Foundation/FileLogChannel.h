// The log file output.
#pragma once

#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include "wintypes.h"

#include <mutex>
#include <string>

namespace trevalk
{

/// A Poco FileChannel that opens its file for every message, appends the
/// message's text and a line feed, and closes the file again, so the file is
/// never held open between messages. Its properties are Poco's ("path",
/// "rotation", "archive", "purgeCount", "times", checked by FileChannel;
/// invalid values throw as there); rotation is tested at every write from the
/// file's own size and times, so it holds across processes and channels.
///
/// The file is created with mode 0640 and is never opened through a symbolic
/// link: when the path's last part is one (or not a plain file), or the file
/// cannot be opened or written, the message is dropped. log never throws.
/// Messages may come from any thread; they are written one at a time.
class FileLogChannel : public Poco::FileChannel
{
public:
    FileLogChannel();

    /// Creates an empty file at path with mode 0640 (the mode of every file
    /// that CreateFileA makes: owner read and write, group read, nothing for
    /// others, before the umask), unless something is
    /// there already (then nothing is changed); a symbolic link there is not
    /// followed. Throws std::system_error, with the path and the system's
    /// error text in what(), when the file cannot be created.
    static void createFile(const std::string& path);

    /// Nothing: the file is opened by each message.
    void open() override;
    /// Nothing: the file is closed after each message.
    void close() override;
    void log(const Poco::Message& msg) override;
    void setProperty(const std::string& name, const std::string& value) override;

protected:
    ~FileLogChannel() override;

private:
    enum class Rotation
    {
        NEVER,
        SIZE,
        AT_TIME,
        INTERVAL
    };

    /// The steps of setProperty, one per property, each under mMutex with
    /// a value that Poco has accepted.
    void applyPath(const std::string& value);
    void applyTimes(const std::string& value);
    void applyArchive(const std::string& value);
    void applyPurgeCount(const std::string& value);
    /// Resets the rotation to "daily" and applies the value's form.
    void applyRotation(const std::string& value);
    /// "[day,] HH:MM": the day (a weekday's first three letters, or a day
    /// of the month) and the time of day.
    void applyRotationTime(const std::string& value);
    /// "<n> <interval unit>" (an interval) or "<n>", "<n> K", "<n> M" (a size).
    void applyRotationCount(const std::string& value);

    /// An open handle of the log file, or INVALID_HANDLE_VALUE (the message
    /// is dropped).
    HANDLE openFile() const;
    /// Whether the open file is due for rotation now.
    bool mustRotate(HANDLE file) const;
    /// Moves the current file aside as the archive setting says, then purges.
    void archive() const;
    /// Removes the oldest archives beyond the purge count.
    void purge() const;
    /// The start of the most recent rotation time at or before now.
    long long lastRotationTime(long long now) const;

    mutable std::mutex mMutex;
    std::string mPath;
    bool mLocalTimes;
    Rotation mRotation;
    unsigned long long mRotationSize;
    long long mRotationSeconds;
    int mRotationWeekday;  // 0 Sunday ... 6 Saturday, -1 any day
    int mRotationMonthday; // 1 ... 31, 0 any day
    int mRotationMinuteOfDay;
    bool mArchiveByNumber;
    int mPurgeCount; // 0: no purge
};

} // namespace trevalk
