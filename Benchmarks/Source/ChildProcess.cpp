#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trevalk
{
namespace Bench
{

ChildProcess ChildProcess::exec(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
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
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    int status = 0;
    ::waitpid(mPid, &status, 0);
}

double ChildProcess::cpuMicroseconds() const
{
    std::ifstream in("/proc/" + std::to_string(mPid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields after it are counted from
    // its closing parenthesis (utime and stime are fields 14 and 15).
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int number = 3; fields >> field; ++number)
    {
        if (number == 14)
            user = std::stoull(field);
        if (number == 15)
        {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ownCpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

} // namespace Bench
} // namespace trevalk
