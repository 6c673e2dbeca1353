/*
 * Tests a registry that keeps each key as a folder and each value as a file in it, read and
 * written through Poco's WinRegistryConfiguration over a throwaway tree that TempRegistry makes
 * for each test. Dotted property names walk down subkey folders to a value file. A read returns
 * the file's text minus one final line feed. Missing values, unreadable files, values over 65536
 * bytes and names that could climb out of the tree each fail with their own Poco exception.
 * setString replaces a value's file whole.
 */
#include "TempRegistry.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/WinRegistryConfiguration.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using Poco::Util::WinRegistryConfiguration;
using trevalk::test::TempRegistry;

namespace
{
// Each backslash level of this key is one folder in the TempRegistry tree.
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";

// Each call makes a new configuration object, so a read after a write goes through an object that
// saw no earlier state.
Poco::AutoPtr<WinRegistryConfiguration> openKey(const std::string& key = kKey)
{
    return new WinRegistryConfiguration(key);
}

// Names in a folder without "." and "..". A folder that cannot be opened gives an empty list
// rather than an error.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    // When opendir failed, directory is null, readdir is never called and the loop does not run.
    while (const dirent* entry = directory ? ::readdir(directory) : nullptr)
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (directory)
        ::closedir(directory);
    return names;
}
} // namespace

TEST(WinRegistryConfigurationTest, ReadsValueFilesAsTheirWholeTextLessOneFinalLineFeed)
{
    TempRegistry registry;
    // Only one final "\n" goes: "DEBUG\n\n" reads as "DEBUG\n", and in "a;b:c\r\n" the "\r" stays.
    // Both "" and "\n" read as "".
    const struct
    {
        const char* content;
        const char* value;
    } cases[] = {
        {"DEBUG", "DEBUG"}, {"DEBUG\n", "DEBUG"},         {"DEBUG\n\n", "DEBUG\n"}, {"", ""},
        {"\n", ""},         {"  spaced  ", "  spaced  "}, {"a;b:c\r\n", "a;b:c\r"},
    };
    for (const auto& c : cases)
    {
        // The same value file is overwritten each round and read by a fresh object.
        registry.write(kKey, "LogLevel", c.content);
        EXPECT_EQ(c.value, openKey()->getString("LogLevel")) << "file content '" << c.content << "'";
    }
}

TEST(WinRegistryConfigurationTest, MissingValueIsNotFoundAndSubkeysAreFolders)
{
    TempRegistry registry;
    // The nested key becomes the folders Sub/Deeper, reached by the dotted name Sub.Deeper.Name.
    registry.write(kKey + std::string("\\Sub\\Deeper"), "Name", "inner");
    registry.write(kKey, "Top", "top");

    auto config = openKey();
    EXPECT_THROW(config->getString("LogLevel"), Poco::NotFoundException);
    EXPECT_EQ("inner", config->getString("Sub.Deeper.Name"));
    EXPECT_EQ("top", config->getString("Top"));
    // A folder is a subkey, not a value.
    EXPECT_THROW(config->getString("Sub"), Poco::NotFoundException);
    EXPECT_EQ("fallback", config->getString("Missing", "fallback"));

    std::vector<std::string> keys;
    config->keys(keys);
    // A subkey folder and a value file are both listed as keys.
    EXPECT_EQ((std::vector<std::string>{"Sub", "Top"}), keys);

    // A root key that does not exist reads as missing values.
    EXPECT_THROW(openKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nothing")->getString("LogLevel"),
                 Poco::NotFoundException);
}

TEST(WinRegistryConfigurationTest, UnreadableValueIsAnErrorOfThatReadOnly)
{
    TempRegistry registry;
    const std::string folder = registry.keyFolder(kKey);
    // A FIFO stands where the LogLevel value file would be.
    ASSERT_EQ(0, ::mkfifo((folder + "/LogLevel").c_str(), 0644));
    registry.write(kKey, "LogFile", "/var/log/trevalk.log");

    auto config = openKey();
    // A FIFO is no plain file: refused at once, without waiting for a writer.
    EXPECT_THROW(config->getString("LogLevel"), Poco::FileException);
    // The failure stays with that one value: another value of the same key still reads.
    EXPECT_EQ("/var/log/trevalk.log", config->getString("LogFile"));
}

TEST(WinRegistryConfigurationTest, ValuesOverSixtyFourKibibytesAreRefused)
{
    TempRegistry registry;
    // Exactly 65536 bytes: the largest value that is accepted.
    const std::string limit(65536, 'a');
    registry.write(kKey, "LogFilter", limit);
    EXPECT_EQ(limit, openKey()->getString("LogFilter")) << "the limit itself is read";
    registry.write(kKey, "LogFilter", limit + "\n");
    EXPECT_EQ(limit, openKey()->getString("LogFilter")) << "a final line feed does not count";

    registry.write(kKey, "LogFilter", limit + "b");
    EXPECT_THROW(openKey()->getString("LogFilter"), Poco::RangeException);
    // hasProperty reads the value too, so an oversized value throws here rather than reading as
    // absent.
    EXPECT_THROW(openKey()->hasProperty("LogFilter"), Poco::RangeException);
    // 200 MB (a sparse file): refused from its size, at once.
    const std::string path = registry.keyFolder(kKey) + "/LogFilter";
    // truncate grows the file to 209715200 bytes without writing them, so only a check of the size
    // can refuse it at once.
    ASSERT_EQ(0, ::truncate(path.c_str(), 200 * 1024 * 1024));
    EXPECT_THROW(openKey()->getString("LogFilter"), Poco::RangeException);
    try
    {
        openKey()->getString("LogFilter");
    }
    catch (const Poco::RangeException& e)
    {
        // The message names the cap and the full path of the value file.
        EXPECT_EQ("registry value larger than 65536 bytes: " + path, e.message());
    }

    // Writing one is refused too, and the stored value stays.
    registry.write(kKey, "LogLevel", "DEBUG");
    // The oversized write throws, and the earlier file content is left as it was.
    EXPECT_THROW(openKey()->setString("LogLevel", limit + "b"), Poco::RangeException);
    EXPECT_EQ("DEBUG", openKey()->getString("LogLevel"));
}

TEST(WinRegistryConfigurationTest, NamesThatCouldLeaveTheTreeAreRefused)
{
    TempRegistry registry;
    registry.write("HKEY_LOCAL_MACHINE", "Secret", "outside");

    // A ".." segment, a "/" inside a segment and an empty segment from a doubled backslash are
    // refused when the key is opened.
    EXPECT_THROW(openKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\..\\..\\etc"), Poco::InvalidArgumentException);
    EXPECT_THROW(openKey("HKEY_LOCAL_MACHINE\\a/b"), Poco::InvalidArgumentException);
    EXPECT_THROW(openKey("HKEY_LOCAL_MACHINE\\\\SOFTWARE"), Poco::InvalidArgumentException);
    auto config = openKey("HKEY_LOCAL_MACHINE\\SOFTWARE");
    // Property names get the same checks; "Sub..Name" holds an empty segment.
    EXPECT_THROW(config->getString(".."), Poco::InvalidArgumentException);
    EXPECT_THROW(config->getString("a/../../Secret"), Poco::InvalidArgumentException);
    EXPECT_THROW(config->setString("Sub..Name", "x"), Poco::InvalidArgumentException);
}

TEST(WinRegistryConfigurationTest, SetStringWritesTheExactTextAtomically)
{
    TempRegistry registry;
    auto config = openKey();
    config->setString("LogLevel", "TRACE");
    config->setString("Sub.Name", "nested");
    // A read drops one final line feed, so this checks that a text ending in one still round-trips
    // through setString and getString.
    config->setString("Trailing", "line\n");

    EXPECT_EQ("TRACE", registry.read(kKey, "LogLevel"));
    EXPECT_EQ("nested", registry.read(kKey + std::string("\\Sub"), "Name"));
    // A text that ends with a line feed reads back unchanged.
    EXPECT_EQ("line\n", openKey()->getString("Trailing"));

    config->setString("LogLevel", "WARNING");
    EXPECT_EQ("WARNING", registry.read(kKey, "LogLevel"));
    // No temporary file stays behind.
    const std::vector<std::string> entries = folderEntries(registry.keyFolder(kKey));
    // LogLevel, Trailing and the Sub folder; a temporary file would be one more entry, and its
    // name would start with a dot.
    EXPECT_EQ(3u, entries.size());
    for (const std::string& name : entries)
        EXPECT_NE('.', name[0]) << name;

    struct stat status;
    ASSERT_EQ(0, ::stat((registry.keyFolder(kKey) + "/LogLevel").c_str(), &status));
    // Only the permission bits are compared: 0644 after the rewrite.
    EXPECT_EQ(0644u, status.st_mode & 07777u);

    config->remove("LogLevel");
    EXPECT_THROW(openKey()->getString("LogLevel"), Poco::NotFoundException);
}
