/*
 * Checks FileLogChannel, a Poco logging channel configured through setProperty and fed through
 * log. It appends each message's text and a line feed to the file at path, and creates that file
 * with mode 0640. A symbolic link, folder, FIFO or missing folder at path drops the message
 * without throwing. The rotation, archive, times and purgeCount properties keep Poco's checks and
 * behaviour.
 */
#include "Foundation/FileLogChannel.h"

#include "TempDirectory.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using trevalk::FileLogChannel;
using trevalk::test::TempDirectory;

namespace
{
// A file that cannot be opened gives an empty string, so a missing log reads as empty.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in folder that begin with prefix, sorted.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    // If opendir failed, the loop never runs and the result is empty; otherwise it ends when
    // readdir returns null.
    while (const dirent* entry = directory ? ::readdir(directory) : nullptr)
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    if (directory)
        ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

void setModificationTime(const std::string& path, time_t when)
{
    // Sets both the access time and the modification time to when, in whole seconds.
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), times));
}

Poco::Message line(const std::string& text)
{
    return Poco::Message("trevalk.Test", text, Poco::Message::PRIO_ERROR);
}

class UmaskGuard
{
public:
    // umask returns the mask it replaces, and the destructor puts that mask back.
    explicit UmaskGuard(mode_t mask) : mPrevious(::umask(mask)) {}
    ~UmaskGuard() { ::umask(mPrevious); }

private:
    mode_t mPrevious;
};
} // namespace

TEST(FileLogChannelTest, AppendsOneLinePerMessageToAFileCreatedOwnerAndGroupOnly)
{
    // With mask 0 the mode comes from the channel alone; 0640 is read-write for the owner and read
    // for the group.
    UmaskGuard umask(0);
    TempDirectory directory;
    const std::string path = directory.path() + "/driver.log";
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    channel->setProperty("path", path);
    channel->log(line("first"));
    channel->log(line("second"));
    EXPECT_EQ("first\nsecond\n", readFile(path));

    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    // The mask 07777 drops the file-type bits and keeps the permissions plus the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(0640u, status.st_mode & 07777u);
    // The file is not held open between messages: a file removed meanwhile is created again.
    ::unlink(path.c_str());
    channel->log(line("third"));
    EXPECT_EQ("third\n", readFile(path));
}

TEST(FileLogChannelTest, NeverWritesThroughASymbolicLink)
{
    TempDirectory directory;
    const std::string target = directory.path() + "/target";
    const std::string path = directory.path() + "/driver.log";
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    const std::string dangling = directory.path() + "/dangling.log";
    // This link is dangling: opening it with create while following links would make
    // created-through-link.
    ASSERT_EQ(0, ::symlink((directory.path() + "/created-through-link").c_str(), dangling.c_str()));

    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    channel->setProperty("path", path);
    EXPECT_NO_THROW(channel->log(line("attack")));
    // The link's target keeps its text, so nothing was written through the link.
    EXPECT_EQ("precious\n", readFile(target));

    channel->setProperty("path", dangling);
    EXPECT_NO_THROW(channel->log(line("attack")));
    EXPECT_NE(0, ::access((directory.path() + "/created-through-link").c_str(), F_OK));
}

TEST(FileLogChannelTest, AFileThatCannotBeOpenedDropsTheMessageWithoutThrowing)
{
    TempDirectory directory;
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    channel->setProperty("path", directory.path() + "/no/such/folder/driver.log");
    EXPECT_NO_THROW(channel->log(line("lost")));

    // A folder or a FIFO at the path is no log file either (and must not block).
    channel->setProperty("path", directory.path());
    EXPECT_NO_THROW(channel->log(line("lost")));
    const std::string fifo = directory.path() + "/fifo.log";
    // Nothing reads this FIFO, so an open that waited for a reader would hang the test here.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    channel->setProperty("path", fifo);
    EXPECT_NO_THROW(channel->log(line("lost")));
}

TEST(FileLogChannelTest, InvalidPropertiesAreRefusedByPocosChecks)
{
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    // Each text is checked as it is set, and getProperty gives back the accepted one.
    EXPECT_THROW(channel->setProperty("rotation", "sometimes"), Poco::InvalidArgumentException);
    EXPECT_THROW(channel->setProperty("archive", "shredder"), Poco::InvalidArgumentException);
    EXPECT_THROW(channel->setProperty("times", "martian"), Poco::InvalidArgumentException);
    EXPECT_NO_THROW(channel->setProperty("rotation", "daily"));
    EXPECT_EQ("daily", channel->getProperty("rotation"));
}

TEST(FileLogChannelTest, DailyRotationArchivesAFileLastWrittenBeforeMidnightByTimestamp)
{
    TempDirectory directory;
    const std::string path = directory.path() + "/driver.log";
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    channel->setProperty("rotation", "daily");
    channel->setProperty("archive", "timestamp");
    channel->setProperty("times", "utc");
    channel->setProperty("path", path);

    channel->log(line("today"));
    channel->log(line("still today"));
    // Two messages on the same day leave only the live file.
    EXPECT_EQ(1u, filesStartingWith(directory.path(), "driver.log").size());

    // Two days back puts the last write before the latest midnight, so the next message rotates:
    // the old lines move to a timestamped archive and the live file starts anew.
    setModificationTime(path, ::time(nullptr) - 2 * 86400);
    channel->log(line("a new day"));
    EXPECT_EQ("a new day\n", readFile(path));
    const std::vector<std::string> files = filesStartingWith(directory.path(), "driver.log.");
    // There is one archive, named by 17 digits: 4 for the year; 2 each for month, day, hour,
    // minute and second; 3 for milliseconds.
    ASSERT_EQ(1u, files.size());
    // driver.log.YYYYMMDDHHMMSSmmm
    EXPECT_EQ(std::string("driver.log.").size() + 17, files[0].size()) << files[0];
    EXPECT_EQ("today\nstill today\n", readFile(directory.path() + "/" + files[0]));
}

TEST(FileLogChannelTest, SizeRotationByNumberKeepsThePurgeCount)
{
    TempDirectory directory;
    const std::string path = directory.path() + "/driver.log";
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    // Rotation happens at 10 bytes. Each line, such as message-0 plus its line feed, is exactly 10
    // bytes, so every message after the first moves the file to an archive.
    channel->setProperty("rotation", "10");
    channel->setProperty("archive", "number");
    channel->setProperty("purgeCount", "2");
    channel->setProperty("path", path);

    for (int i = 0; i < 5; ++i)
        channel->log(line("message-" + std::to_string(i)));

    // Archives shift up, with .0 the newest. After message-4, message-1 would be .2, and
    // purgeCount 2 removes it, leaving two archives.
    EXPECT_EQ("message-4\n", readFile(path));
    EXPECT_EQ("message-3\n", readFile(path + ".0"));
    EXPECT_EQ("message-2\n", readFile(path + ".1"));
    EXPECT_EQ((std::vector<std::string>{"driver.log", "driver.log.0", "driver.log.1"}),
              filesStartingWith(directory.path(), "driver.log"));
}

TEST(FileLogChannelTest, NeverRotatesWithRotationNever)
{
    TempDirectory directory;
    const std::string path = directory.path() + "/driver.log";
    Poco::AutoPtr<FileLogChannel> channel(new FileLogChannel());
    channel->setProperty("rotation", "never");
    channel->setProperty("path", path);
    channel->log(line("old"));
    // The file is forty days old, yet with rotation never the new line is appended to the same
    // file.
    setModificationTime(path, ::time(nullptr) - 40 * 86400);
    channel->log(line("new"));
    EXPECT_EQ("old\nnew\n", readFile(path));
}
