// A helper process of a benchmark: started with fork (and exec), its CPU time
// read from /proc, ended with SIGTERM.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace trevalk
{
namespace Bench
{

class ChildProcess
{
public:
    /// Runs program with arguments; standard input and output are /dev/null.
    /// Throws std::runtime_error when fork fails.
    static ChildProcess exec(const std::string& program, const std::vector<std::string>& arguments);
    /// Runs body in a forked copy of this process, which exits when it returns.
    static ChildProcess fork(const std::function<void()>& body);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    /// Sends SIGTERM and waits for the process.
    ~ChildProcess();

    pid_t pid() const { return mPid; }
    /// User plus system CPU time of the process so far, in microseconds
    /// (processCpuMicroseconds).
    double cpuMicroseconds() const;

private:
    explicit ChildProcess(pid_t pid) : mPid(pid) {}
    pid_t mPid;
};

/// User plus system CPU time of this process (all its threads), in microseconds.
double ownCpuMicroseconds();

/// CPU time of any process (all its threads, ended ones included), in
/// microseconds at the kernel's full resolution; 0 when it is gone.
double processCpuMicroseconds(pid_t pid);

/// The processes whose parent is pid and whose command name (/proc/PID/comm)
/// is name; any name when name is empty.
std::vector<pid_t> childProcesses(pid_t pid, const std::string& name = "");

/// Voluntary plus involuntary context switches of the living threads of a
/// process: each is a time the thread stopped and later ran again.
unsigned long long contextSwitches(pid_t pid);

/// The thread ids of a process.
std::vector<pid_t> threads(pid_t pid);

} // namespace Bench
} // namespace trevalk
