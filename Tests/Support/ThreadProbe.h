// Test helpers: "is this thread blocked" (for showing that
// a call waits, e.g. for a lock, without a fixed sleep), and how many threads
// the process has.
#pragma once

#include <windows.h>

#include "WaitFor.h"

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trevalk
{
namespace test
{

/// The scheduler state letter of the thread whose /proc folder is task ('R'
/// running, 'S' sleeping, 'T' stopped, ...); '?' when it cannot be read.
inline char taskState(const std::string& task)
{
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "tid (comm) S ...": the state follows the closing parenthesis.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return '?';
    return text[close + 2];
}

/// The scheduler state letter of a thread of this process.
inline char threadState(DWORD threadId)
{
    return taskState("/proc/self/task/" + std::to_string(threadId));
}

/// Waits until the thread has been asleep on a few polls in a row: it is
/// blocked (waiting for a lock, an event or a join). False when it is not
/// within the time-out, also when the thread has ended.
inline bool waitUntilBlocked(DWORD threadId)
{
    int asleep = 0;
    return waitFor(
        [&]
        {
            asleep = threadState(threadId) == 'S' ? asleep + 1 : 0;
            return asleep >= 5;
        });
}

/// The /proc folders of the threads of a process now (process: its /proc
/// folder, such as "/proc/self"); none when it cannot be read.
inline std::vector<std::string> tasksOf(const std::string& process)
{
    std::vector<std::string> tasks;
    const std::string folder = process + "/task";
    if (DIR* entries = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(entries))
        {
            if (entry->d_name[0] != '.')
                tasks.push_back(folder + "/" + entry->d_name);
        }
        ::closedir(entries);
    }
    return tasks;
}

/// The threads of this process now, from /proc/self/task. A joined thread
/// leaves it a moment after its join returns: a count after a join is
/// awaited, not taken at once.
inline std::size_t threadCount()
{
    return tasksOf("/proc/self").size();
}

} // namespace test
} // namespace trevalk
