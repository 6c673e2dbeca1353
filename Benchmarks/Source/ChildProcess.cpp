/*
 * Starts helper processes with fork (and optionally execv), ends each with SIGTERM and waitpid in
 * the destructor, and reads process facts from the kernel. CPU time comes from the process CPU
 * clock, while parents, threads and context switches come from parsing /proc. A moved-from
 * ChildProcess holds pid -1 so that only one object ever signals and reaps a given child.
 */
#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trevalk
{
namespace Bench
{

ChildProcess ChildProcess::exec(const std::string& program, const std::vector<std::string>& arguments)
{
    // argv[0] is the program path itself; the vector is built before fork so the child only calls
    // open, dup2, execv and _exit.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers stay valid because words is not changed after this loop and outlives execv.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // Only standard input and output go to /dev/null; standard error is still inherited from
        // this process.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return ChildProcess(pid);
}

ChildProcess ChildProcess::fork(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // _exit skips atexit handlers and static destructors, which belong to the copied parent
        // state.
        body();
        ::_exit(0);
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : mPid(other.mPid)
{
    other.mPid = -1;
}

ChildProcess::~ChildProcess()
{
    // A moved-from object holds -1, so its destructor neither signals nor waits.
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    // Blocks until the child exits and reaps it, so no zombie is left.
    int status = 0;
    ::waitpid(mPid, &status, 0);
}

double ChildProcess::cpuMicroseconds() const
{
    return processCpuMicroseconds(mPid);
}

namespace
{
/// The numeric entries of a /proc folder.
std::vector<pid_t> numericEntries(const std::string& folder)
{
    std::vector<pid_t> ids;
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        return ids;
    while (const dirent* entry = ::readdir(directory))
    {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Accepts only names that are wholly a decimal number, such as "1234", and skips ".", ".."
        // and "self".
        if (end != entry->d_name && *end == '\0')
            ids.push_back(static_cast<pid_t>(id));
    }
    ::closedir(directory);
    return ids;
}

/// Field number (as proc(5) counts, from 1) of /proc/PID/stat.
std::string statField(pid_t pid, int wanted)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields after it are counted from
    // its closing parenthesis.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return "";
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // The substring starts at field 3: for "12 (a b) S 1 ..." field 3 is "S" and field 4, the
    // parent pid, is "1".
    for (int number = 3; fields >> field; ++number)
        if (number == wanted)
            return field;
    return "";
}
} // namespace

double processCpuMicroseconds(pid_t pid)
{
    clockid_t clock;
    timespec now{};
    // Yields 0 when the process is gone or its clock cannot be read.
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    return 0;
}

std::vector<pid_t> childProcesses(pid_t pid, const std::string& name)
{
    std::vector<pid_t> found;
    for (const pid_t candidate : numericEntries("/proc"))
    {
        if (statField(candidate, 4) != std::to_string(pid))
            continue;
        std::ifstream in("/proc/" + std::to_string(candidate) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (name.empty() || comm == name)
            found.push_back(candidate);
    }
    return found;
}

std::vector<pid_t> threads(pid_t pid)
{
    return numericEntries("/proc/" + std::to_string(pid) + "/task");
}

unsigned long long contextSwitches(pid_t pid)
{
    unsigned long long total = 0;
    // Threads that ended are no longer listed, so their switches drop out of the total.
    for (const pid_t thread : threads(pid))
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

double ownCpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Summing the microsecond parts may exceed one million, but the total in microseconds is still
    // right.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

} // namespace Bench
} // namespace trevalk
