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
    /// User plus system CPU time of the process so far, in microseconds (at
    /// the kernel's clock-tick resolution).
    double cpuMicroseconds() const;

private:
    explicit ChildProcess(pid_t pid) : mPid(pid) {}
    pid_t mPid;
};

/// User plus system CPU time of this process (all its threads), in microseconds.
double ownCpuMicroseconds();

} // namespace Bench
} // namespace trevalk
