// The tray program as an ordinary desktop user, as on a real desktop: pcscd
// runs the IFD handler and the reader driver as root, the tray program runs
// under another account (a bare uid without a passwd entry), and the pipe
// directory and the pipe's folder are made as the repository's tmpfiles.d
// entry makes them on a system install. The driver finds a simulated token, asks
// the tray for the session key that the token displays, the key is typed into
// the tray's dialog through the tray's probe (as the tray's account: the
// probe serves its own account only), and a PC/SC client uses the card.
#include "BuiltInCard.h"
#include "OtherAccount.h"
#include "PcscClient.h"
#include "PrivatePcscd.h"
#include "SimulatedToken.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using trevalk::Simulator::SimulatedToken;
using trevalk::test::PcscClient;

namespace
{
const char kFriendlyName[] = "trevalk Quenlor 0001";
const char kReader[] = "trevalk Quenlor 0001 00 00";
const char kDisplayedKey[] = "482913";
const char kKeyCaption[] = "tvVantix - Bluetooth Session Key Input";
const char kPipeFolderName[] = "tvPcscKW7RMsg_1A1D6175-789F-4570-BE8D-47C2A6235C52";
const char kNotOffered[] = "tvPCSCKW7RTray: cannot offer the named pipe";
/// How long the driver may take to find the token and report the card.
const unsigned long kFindMs = 30000;

/// The tray program under the other account; killed at the end.
class TrayAsOtherAccount
{
public:
    explicit TrayAsOtherAccount(const std::string& outputPath)
        : mOutputPath(outputPath), mPid(OtherAccount::spawn({TREVALK_TRAY_PROGRAM}, {}, outputPath))
    {
    }
    ~TrayAsOtherAccount()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    TrayAsOtherAccount(const TrayAsOtherAccount&) = delete;
    TrayAsOtherAccount& operator=(const TrayAsOtherAccount&) = delete;

    pid_t pid() const { return mPid; }
    /// Whether the program still runs; once it has ended (and is reaped
    /// here) the destructor has no process to kill.
    bool running()
    {
        if (mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == mPid)
            mPid = -1;
        return mPid > 0;
    }
    /// What the program wrote on its standard error and output streams.
    std::string output() const { return PrivatePcscd::fileText(mOutputPath); }

    /// Whether the program serves its probe with its icon shown (within 20 s).
    bool waitForIcon() const
    {
        return BleTest::waitFor(
            [&]
            {
                const std::vector<std::string> icons = probe({"icons"});
                return !icons.empty() && icons.front().rfind("icon\t", 0) == 0;
            },
            std::chrono::milliseconds(20000));
    }

    /// One probe request to the program, as its own account; the reply lines.
    std::vector<std::string> probe(const std::vector<std::string>& request) const
    {
        const std::string replyPath = mOutputPath + ".probe";
        ::unlink(replyPath.c_str());
        std::vector<std::string> argv = {TREVALK_UIPROBE, "--pid", std::to_string(mPid)};
        argv.insert(argv.end(), request.begin(), request.end());
        const pid_t child = OtherAccount::spawn(argv, {}, replyPath);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
        std::vector<std::string> lines;
        std::istringstream reply(PrivatePcscd::fileText(replyPath));
        for (std::string line; std::getline(reply, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string mOutputPath;
    pid_t mPid;
};

struct TmpfilesFolder
{
    mode_t mode = 0;
    std::string user;
    std::string group;
};

/// The mode and owner that the repository's tmpfiles.d entry gives the
/// folder at path ("d" lines); mode 0 when it has no line for it.
TmpfilesFolder tmpfilesFolder(const std::string& path)
{
    std::ifstream in(TREVALK_TMPFILES_CONF);
    TmpfilesFolder folder;
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream words(line);
        std::string type, linePath, mode;
        if (!(words >> type >> linePath >> mode) || type != "d" || linePath != path)
            continue;
        folder.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8));
        words >> folder.user >> folder.group;
    }
    return folder;
}

/// The tab-separated fields of a line.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');)
        parts.push_back(part);
    return parts;
}

/// The private folders of one test, open on the way for the other account:
/// the pipe directory root's and shared, the tray's own folders the other
/// account's, the driver's folders root's alone.
class DesktopFolders
{
public:
    DesktopFolders()
    {
        ::chmod(mRoot.path().c_str(), 0755);
        for (const char* folder : {"ble", "registry", "keys"})
            ::mkdir(path(folder).c_str(), 0700);
        for (const char* folder : {"objects", "ui"})
        {
            ::mkdir(path(folder).c_str(), 0700);
            if (::chown(path(folder).c_str(), OtherAccount::kUid, OtherAccount::kGid) != 0)
                ADD_FAILURE() << "cannot give " << folder << " to the other account";
        }
        // The pipe directory and the pipe's folder as a system install makes them.
        const std::string pipe = path("pipe");
        const std::string pipeFolder = pipe + "/" + kPipeFolderName;
        for (const auto& folder :
             {std::make_pair(pipe, std::string("/run/trevalk/pipe")),
              std::make_pair(pipeFolder, "/run/trevalk/pipe/" + std::string(kPipeFolderName))})
        {
            const TmpfilesFolder entry = tmpfilesFolder(folder.second);
            EXPECT_EQ("root", entry.user) << folder.second;
            ::mkdir(folder.first.c_str(), 0700);
            ::chmod(folder.first.c_str(), entry.mode);
        }
        ::setenv("TREVALK_BLE_DIR", path("ble").c_str(), 1);
        ::setenv("TREVALK_REGISTRY_DIR", path("registry").c_str(), 1);
        ::setenv("TREVALK_KEYSTORE_DIR", path("keys").c_str(), 1);
        ::setenv("TREVALK_OBJECTS_DIR", path("objects").c_str(), 1);
        ::setenv("TREVALK_UI_DIR", path("ui").c_str(), 1);
        ::setenv("TREVALK_PIPE_DIR", path("pipe").c_str(), 1);
        ::setenv("TREVALK_DESKTOP", "Default", 1);
        ::setenv("TREVALK_SESSION_ID", "7", 1);
        ::setenv("LANG", "en_US.UTF-8", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::unsetenv("DISPLAY");
        ::unsetenv("TREVALK_MODULE_PATH");
        ::unsetenv("TREVALK_DRIVER_LIBRARY");
    }
    std::string path(const std::string& name) const { return mRoot.path() + "/" + name; }

private:
    trevalk::test::TempDirectory mRoot{"trevalk-desktop"};
};

class TrayAccountTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!PrivatePcscd::canLoadOurLibraries(&why))
            GTEST_SKIP() << why;
        if (!OtherAccount::available())
            GTEST_SKIP() << "another account needs the tests to run as root";
        std::string key = mFolders.path("registry");
        for (const char* part : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "trevalk Quenlor"})
            ::mkdir((key += std::string("/") + part).c_str(), 0700);
        std::ofstream(key + "/LogFile") << mFolders.path("driver.log");
        std::ofstream(key + "/LogLevel") << "DEBUG";
        std::ofstream(key + "/LogFilter") << "";

        SimulatedToken::Options options;
        options.busDirectory = mFolders.path("ble");
        options.settings.bleName = "tvVantix";
        options.settings.displayedKey = kDisplayedKey;
        options.settings.keyFile = mFolders.path("token-key");
        options.secureElement = std::make_shared<trevalk::Simulator::BuiltInCard>();
        mToken.reset(new SimulatedToken(options));
        mToken->start();

        mPcscd.reset(new PrivatePcscd(kFriendlyName, TREVALK_IFD_HANDLER));
        // pcscd's folders are open on the way to its socket, as /run/pcscd is.
        const std::string pcscdFolder = mPcscd->logPath().substr(0, mPcscd->logPath().rfind('/'));
        ::chmod(pcscdFolder.c_str(), 0755);
        ::chmod((pcscdFolder + "/run").c_str(), 0755);
        client.reset(new PcscClient());
    }

    void TearDown() override
    {
        if (mPcscd)
        {
            EXPECT_EQ(mPcscd->stop(), "") << logs();
        }
    }

    std::string logs() const
    {
        std::string text;
        for (const std::string& path :
             {mPcscd->logPath(), mFolders.path("driver.log"), mFolders.path("tray.out")})
            text += "--- " + path + "\n" + PrivatePcscd::fileText(path);
        return text;
    }

    DesktopFolders mFolders;
    std::unique_ptr<SimulatedToken> mToken;
    std::unique_ptr<PrivatePcscd> mPcscd;
    std::unique_ptr<PcscClient> client;
};
} // namespace

TEST_F(TrayAccountTest, TheDriverAsRootAsksTheTrayOfADesktopUserForTheSessionKey)
{
    TrayAsOtherAccount tray(mFolders.path("tray.out"));
    ASSERT_GT(tray.pid(), 0);
    ASSERT_TRUE(tray.waitForIcon()) << logs();

    // The driver's query shows the dialog; the key that the token displays
    // is typed into it.
    const std::vector<std::string> found = tray.probe({"wait-window", "60000", kKeyCaption});
    ASSERT_FALSE(found.empty()) << logs();
    ASSERT_EQ("ok", found.back()) << logs();
    const std::string dialog = fields(found.front())[1];
    std::string edit;
    for (const std::string& line : tray.probe({"windows"}))
    {
        const std::vector<std::string> window = fields(line);
        if (window.size() > 4 && window[0] == "window" && window[2] == dialog && window[4] == "2001")
            edit = window[1];
    }
    ASSERT_FALSE(edit.empty()) << "the dialog has no key field";
    ASSERT_EQ("ok", tray.probe({"type", edit, kDisplayedKey}).back());
    ASSERT_EQ("ok", tray.probe({"key", edit, "return"}).back());

    // The handshake with that key succeeded: the card is there.
    unsigned long protocol = 0;
    ASSERT_EQ(client->connectWhenPresent(kReader, PcscClient::kProtocolT0 | PcscClient::kProtocolT1, kFindMs,
                                         protocol),
              PcscClient::kSuccess)
        << logs();
    PcscClient::Bytes response;
    ASSERT_EQ(client->transmit({0x00, 0x84, 0x00, 0x00, 0x08}, response), PcscClient::kSuccess);
    EXPECT_GE(response.size(), 2u);
    // The tray of the desktop user reads the reader's state through pcscd too.
    std::string tip;
    EXPECT_TRUE(BleTest::waitFor(
        [&]
        {
            for (const std::string& line : tray.probe({"icons"}))
                if (fields(line).size() > 5 && fields(line)[0] == "icon")
                    tip = fields(line)[5];
            return tip.find("Card") != std::string::npos && tip.find("No card") == std::string::npos;
        },
        std::chrono::milliseconds(30000)))
        << tip;
    EXPECT_EQ(client->disconnect(PcscClient::kLeaveCard), PcscClient::kSuccess);

    // The instance is the desktop user's socket in root's shared folder.
    const std::string folder = mFolders.path("pipe") + "/" + kPipeFolderName;
    std::vector<uid_t> owners;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            struct stat info
            {
            };
            if (std::string(entry->d_name).find(".sock") != std::string::npos &&
                ::lstat((folder + "/" + entry->d_name).c_str(), &info) == 0)
                owners.push_back(info.st_uid);
        }
        ::closedir(dir);
    }
    EXPECT_EQ(std::vector<uid_t>{OtherAccount::kUid}, owners);
    EXPECT_TRUE(tray.running());
    EXPECT_EQ(std::string::npos, tray.output().find(kNotOffered)) << tray.output();
}

TEST(TrayAccountStartTest, TheTmpfilesEntryMakesThePipeFoldersSharedAndRoots)
{
    if (::access("/usr/bin/systemd-tmpfiles", X_OK) != 0 || !OtherAccount::available())
        GTEST_SKIP() << "systemd-tmpfiles (package systemd) and root are needed";
    trevalk::test::TempDirectory root{"trevalk-tmpfiles"};
    const std::string command = std::string("/usr/bin/systemd-tmpfiles --create --root='") + root.path() +
                                "' '" + TREVALK_TMPFILES_CONF + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    for (const std::string& folder :
         {std::string("/run/trevalk/pipe"), "/run/trevalk/pipe/" + std::string(kPipeFolderName)})
    {
        struct stat info
        {
        };
        ASSERT_EQ(0, ::lstat((root.path() + folder).c_str(), &info)) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        EXPECT_EQ(01777u, info.st_mode & 07777) << folder;
        EXPECT_EQ(0u, info.st_uid) << folder;
    }
}

TEST(TrayAccountStartTest, ATrayThatCannotOfferItsPipeInRootsFolderSaysSo)
{
    if (!OtherAccount::available())
        GTEST_SKIP() << "another account needs the tests to run as root";
    // A pipe directory made by root as an owner-only-writable folder (0755),
    // without the pipe's folder: the desktop user's tray cannot make it.
    DesktopFolders folders;
    ::rmdir((folders.path("pipe") + "/" + kPipeFolderName).c_str());
    ::chmod(folders.path("pipe").c_str(), 0755);
    TrayAsOtherAccount tray(folders.path("tray.out"));
    ASSERT_GT(tray.pid(), 0);
    EXPECT_TRUE(BleTest::waitFor([&] { return tray.output().find(kNotOffered) != std::string::npos; },
                                 std::chrono::milliseconds(20000)))
        << tray.output();
    // It runs on, with its icon.
    EXPECT_TRUE(tray.waitForIcon());
    EXPECT_TRUE(tray.running());
}
