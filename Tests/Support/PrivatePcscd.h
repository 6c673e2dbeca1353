// A pcscd of its own for one test: one virtual reader (Debian's vpcd IFD
// handler, package vsmartcard-vpcd) under a given friendly name, listening for
// a card emulator (vicc) on a free local port. pcscd's socket path is fixed at
// /run/pcscd, so the daemon runs in a mount namespace of its own in which a
// private folder covers /run/pcscd; PCSCLITE_CSOCK_NAME points this process's
// pcsc-lite client at the socket in that folder (each test runs in a process
// of its own, and the client reads the variable once). A second constructor
// serves the reader with any IFD handler instead (DEVICENAME /dev/null); pcscd
// inherits this process's environment, so the handler sees its TREVALK_*
// settings. In a sanitizer build the handler needs the sanitizer runtimes
// that this process runs with: pcscd gets them preloaded (and no leak check
// of its own, as pcscd itself is not instrumented), and stop() reports a
// sanitizer finding in pcscd's output.
#pragma once

#include "BleTestSupport.h"
#include "HexText.h"
#include "Sanitizer.h"

#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class PrivatePcscd
{
public:
    static constexpr const char* kPcscd = "/usr/sbin/pcscd";
    static constexpr const char* kVpcd = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

    /// Whether a private pcscd can run here; why says what is missing.
    static bool available(std::string* why)
    {
        struct stat st;
        for (const char* path : {kPcscd, kVpcd, "/usr/bin/unshare"})
        {
            if (::stat(path, &st) != 0)
            {
                *why = std::string(path) + " is missing (packages pcscd, vsmartcard-vpcd, util-linux)";
                return false;
            }
        }
        if (std::system("unshare --mount true >/dev/null 2>&1") != 0)
        {
            *why = "no mount namespace can be made here (unshare --mount needs CAP_SYS_ADMIN)";
            return false;
        }
        return true;
    }

    /// Whether a private pcscd can run here with our libraries loaded into it
    /// (as available, and not in a ThreadSanitizer build); why says what is not.
    static bool canLoadOurLibraries(std::string* why)
    {
        if (trevalk::test::kThreadSanitizer)
        {
            *why = trevalk::test::kPcscdCannotLoadThreadSanitizer;
            return false;
        }
        return available(why);
    }

    /// Starts pcscd with one vpcd reader and waits until its socket exists;
    /// throws std::runtime_error with pcscd's output when it does not come up.
    explicit PrivatePcscd(const std::string& friendlyName)
    {
        mPort = freePort();
        const std::string port = "0x" + trevalk::test::hexFromNumber(mPort, 4);
        start("FRIENDLYNAME \"" + friendlyName + "\"\nDEVICENAME /dev/null:" + port + "\nLIBPATH " + kVpcd +
              "\nCHANNELID " + port + "\n");
    }
    /// Starts pcscd with one reader served by the IFD handler at libPath;
    /// throws as above.
    PrivatePcscd(const std::string& friendlyName, const std::string& libPath)
    {
        start("FRIENDLYNAME \"" + friendlyName + "\"\nDEVICENAME /dev/null\nLIBPATH " + libPath + "\n");
    }
    /// Starts pcscd with several readers: one per (friendly name, IFD handler)
    /// pair, as above, and, when vpcdName is not empty, a vpcd reader of that
    /// name as the first constructor makes; throws as above.
    PrivatePcscd(const std::vector<std::pair<std::string, std::string>>& readers, const std::string& vpcdName)
    {
        std::string entries;
        for (const auto& reader : readers)
            entries += "FRIENDLYNAME \"" + reader.first + "\"\nDEVICENAME /dev/null\nLIBPATH " +
                       reader.second + "\n\n";
        if (!vpcdName.empty())
        {
            mPort = freePort();
            const std::string port = "0x" + trevalk::test::hexFromNumber(mPort, 4);
            entries += "FRIENDLYNAME \"" + vpcdName + "\"\nDEVICENAME /dev/null:" + port + "\nLIBPATH " +
                       kVpcd + "\nCHANNELID " + port + "\n";
        }
        start(entries);
    }
    ~PrivatePcscd() { stop(); }
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    /// The local port on which a vpcd reader waits for the card emulator.
    std::uint16_t port() const { return mPort; }
    /// pcscd's output (its log at the default level).
    std::string logPath() const { return mDirectory.path() + "/pcscd.log"; }
    /// The whole text of a file; empty when it cannot be read.
    static std::string fileText(const std::string& path)
    {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    /// Stops pcscd the orderly way (SIGINT: it closes its readers, which
    /// ends the IFD handler's channels, and exits; SIGTERM would make it exit
    /// at once) and waits up to 40 seconds, then kills its process group.
    /// pcscd notices the signal in its main loop, which waits for clients, so
    /// a client connection wakes that loop every 100 ms meanwhile. Empty when
    /// pcscd ended by itself, else how it ended. With SIGTERM (what a
    /// service manager sends) pcscd exits without closing its readers.
    std::string stop(int signal = SIGINT)
    {
        if (mPid <= 0)
            return "";
        ::kill(mPid, signal);
        int status = 0;
        pid_t ended = 0;
        auto nextPoke = std::chrono::steady_clock::now();
        BleTest::waitFor(
            [&]
            {
                if (std::chrono::steady_clock::now() >= nextPoke)
                {
                    pokeMainLoop();
                    nextPoke += std::chrono::milliseconds(100);
                }
                return (ended = ::waitpid(mPid, &status, WNOHANG)) != 0;
            },
            std::chrono::milliseconds(40000));
        std::string how;
        if (ended == 0)
        {
            ::kill(-mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            how = "pcscd did not end within 40 s of signal " + std::to_string(signal);
        }
        else if (ended == mPid && WIFSIGNALED(status))
            how = "pcscd ended by signal " + std::to_string(WTERMSIG(status));
        const std::string output = fileText(logPath());
        if (output.find("Sanitizer") != std::string::npos ||
            output.find("runtime error:") != std::string::npos)
            how += (how.empty() ? "" : "; ") + std::string("pcscd's output reports a sanitizer finding");
        mPid = -1;
        return how;
    }
    /// Whether pcscd is still running.
    bool running()
    {
        if (mPid <= 0)
            return false;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid)
            return true;
        mPid = -1;
        return false;
    }

private:
    /// Writes the reader.conf entry, starts pcscd and waits for its socket.
    void start(const std::string& readerEntry)
    {
        const std::string conf = mDirectory.path() + "/conf";
        const std::string run = mDirectory.path() + "/run";
        ::mkdir(conf.c_str(), 0700);
        ::mkdir(run.c_str(), 0700);
        std::ofstream(conf + "/reader") << readerEntry;
        const std::string runtimes = sanitizerRuntimes();
        const std::string preload =
            runtimes.empty() ? ""
                             : "LD_PRELOAD='" + runtimes + "' ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ";
        const std::string script = "mkdir -p /run/pcscd && mount --bind '" + run + "' /run/pcscd && " +
                                   preload + "exec " + kPcscd + " -f -c '" + conf + "'";
        mPid = ::fork();
        if (mPid < 0)
            throw std::runtime_error("fork failed");
        if (mPid == 0)
        {
            ::setpgid(0, 0);
            const std::string log = mDirectory.path() + "/pcscd.log";
            std::freopen(log.c_str(), "w", stdout);
            std::freopen(log.c_str(), "a", stderr);
            ::execl("/usr/bin/unshare", "unshare", "--mount", "sh", "-c", script.c_str(), nullptr);
            ::_exit(127);
        }
        ::setpgid(mPid, mPid);
        mSocket = run + "/pcscd.comm";
        ::setenv("PCSCLITE_CSOCK_NAME", mSocket.c_str(), 1);
        // pcscd binds its socket before it listens on it: a client that comes
        // between the two is refused ("Service not available"), so the wait
        // is for a connection that pcscd takes.
        if (!BleTest::waitFor([&] { return acceptsConnections(mSocket) || !running(); },
                              std::chrono::milliseconds(10000)) ||
            !running())
        {
            stop();
            throw std::runtime_error("pcscd did not start; its output:\n" + fileText(logPath()));
        }
    }

    /// Whether a server listens on the Unix-domain socket at path.
    static bool acceptsConnections(const std::string& path)
    {
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    /// The sanitizer runtimes loaded in this process, separated by ':'
    /// (empty in a build without sanitizers).
    static std::string sanitizerRuntimes()
    {
        std::string found;
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data)
            {
                const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
                const std::string file = name.substr(name.rfind('/') + 1);
                if (file.rfind("libasan.so", 0) == 0 || file.rfind("libubsan.so", 0) == 0 ||
                    file.rfind("libclang_rt.asan-", 0) == 0)
                {
                    std::string& list = *static_cast<std::string*>(data);
                    list += (list.empty() ? "" : ":") + name;
                }
                return 0;
            },
            &found);
        return found;
    }

    /// Connects to pcscd's socket and hangs up.
    void pokeMainLoop() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (mSocket.size() >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, mSocket.c_str(), mSocket.size() + 1);
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(s);
    }

    static std::uint16_t freePort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no free port");
        ::close(s);
        return ntohs(address.sin_port);
    }

    BleTest::TempDirectory mDirectory;
    std::uint16_t mPort = 0;
    std::string mSocket;
    pid_t mPid = -1;
};
