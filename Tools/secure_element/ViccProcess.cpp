/*
 * Starts the vicc card emulator as a child Python process that connects to a given loopback port,
 * after checking that the interpreter, the script and both module folders exist. Construction
 * makes a private temporary folder holding a "Crypto" link to the Cryptodome package and puts it,
 * after vicc's module folder, on the child's PYTHONPATH. The destructor sends SIGTERM, waits for
 * the child and removes the link and folder. running() polls without blocking and forgets the pid
 * once the child has ended.
 */
#include "ViccProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace trevalk
{
namespace Simulator
{

namespace
{
const char* const kPython = "/usr/bin/python3";
const char* const kVicc = "/usr/bin/vicc";
// The package installs its module one folder deeper than the interpreter looks.
const char* const kViccModules = "/usr/lib/python3/site-packages/virtualsmartcard";
// vicc imports "Crypto"; Debian ships that library as "Cryptodome".
const char* const kCryptodome = "/usr/lib/python3/dist-packages/Cryptodome";

// Any stat failure counts as absent, not only a missing path.
bool exists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}
} // namespace

// Checks the paths in a fixed order and reports only the first one missing; why is left untouched
// when all exist or when it is null.
bool ViccProcess::available(std::string* why)
{
    for (const char* path : {kPython, kVicc, kViccModules, kCryptodome})
    {
        if (!exists(path))
        {
            if (why)
                *why = std::string(path) +
                       " is missing (packages python3, vsmartcard-vpicc, python3-pycryptodome)";
            return false;
        }
    }
    return true;
}

ViccProcess::ViccProcess(std::uint16_t port, const std::string& cardType)
{
    std::string why;
    if (!available(&why))
        throw std::runtime_error("vicc: " + why);

    // mkdtemp rewrites the six X's in place with a unique suffix and creates the folder, so the
    // template must be a writable array.
    char folder[] = "/tmp/trevalk-vicc-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("vicc: no temporary folder");
    mModuleDir = folder;
    const std::string link = mModuleDir + "/Crypto";
    // Only the folder exists at this point, so removing it is the whole cleanup.
    if (::symlink(kCryptodome, link.c_str()) != 0)
    {
        ::rmdir(mModuleDir.c_str());
        throw std::runtime_error("vicc: cannot link the Crypto module");
    }

    // Copies every entry except existing PYTHONPATH ones, so the child sees exactly one, for
    // example PYTHONPATH=/usr/lib/python3/site-packages/virtualsmartcard:/tmp/trevalk-vicc-ab12Cd.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("PYTHONPATH=", 0) != 0)
            environment.emplace_back(*e);
    environment.push_back(std::string("PYTHONPATH=") + kViccModules + ":" + mModuleDir);
    // These pointers point into environment and args, which must stay alive until posix_spawn
    // returns.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {kPython,      kVicc,       "-t",     cardType,
                                     "--hostname", "127.0.0.1", "--port", portText};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The emulator's standard streams go to /dev/null, so its output never mixes with the
    // simulator's console.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // vicc starts with no signal blocked and the default actions, whatever the
    // caller blocks or ignores (the simulator blocks SIGTERM in every thread
    // for its own signal thread): so SIGTERM ends it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and default-action attributes set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn reports failure through its return value, not errno.
    const int rc = ::posix_spawn(&mPid, kPython, &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        // The destructor does not run when the constructor throws, so this block removes the link
        // and folder itself.
        mPid = -1;
        ::unlink(link.c_str());
        ::rmdir(mModuleDir.c_str());
        throw std::runtime_error("vicc: cannot start");
    }
}

// Blocks in waitpid until the child has ended after SIGTERM.
ViccProcess::~ViccProcess()
{
    if (mPid > 0)
    {
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
    if (!mModuleDir.empty())
    {
        ::unlink((mModuleDir + "/Crypto").c_str());
        ::rmdir(mModuleDir.c_str());
    }
}

// Not const because it reaps the child: waitpid with WNOHANG returns the pid once the child has
// ended, and clearing mPid then keeps the destructor from signalling that pid. A return of 0
// (still running) or -1 (error) both count as running.
bool ViccProcess::running()
{
    if (mPid <= 0)
        return false;
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) == mPid)
    {
        mPid = -1;
        return false;
    }
    return true;
}

} // namespace Simulator
} // namespace trevalk
