// A private pipe directory for one test: TREVALK_PIPE_DIR points at it while
// it lives (each test runs in a process of its own).
#pragma once

#include "BleTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string>

namespace PipeTest
{

/// The bytes of the values, each 0 to 255.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values)
        text.push_back(static_cast<char>(v));
    return text;
}

/// The message of the E that call throws; "no exception", or the other
/// exception's text after "other exception: ".
template <class E, class F> std::string messageOf(F call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

/// A pipe name that the tests use: "\\.\pipe\" followed by name.
inline std::string pipeName(const std::string& name = "trevalk-test")
{
    return "\\\\.\\pipe\\" + name;
}

/// Lets the pipe clients of this process (the driver library's too) give up
/// after a few open attempts, 5 ms apart, instead of 1000: for a test that
/// only passes through a missing or busy tray program on its way elsewhere.
/// Set it before the code that reads it starts threads, and let that code
/// end before it goes.
class ShortOpenRetries
{
public:
    explicit ShortOpenRetries(int attempts = 20)
    {
        ::setenv("TREVALK_PIPE_OPEN_ATTEMPTS", std::to_string(attempts).c_str(), 1);
    }
    ~ShortOpenRetries() { ::unsetenv("TREVALK_PIPE_OPEN_ATTEMPTS"); }
    ShortOpenRetries(const ShortOpenRetries&) = delete;
    ShortOpenRetries& operator=(const ShortOpenRetries&) = delete;
};

class TempPipeDirectory
{
public:
    TempPipeDirectory() { ::setenv("TREVALK_PIPE_DIR", mDirectory.path().c_str(), 1); }
    ~TempPipeDirectory() { ::unsetenv("TREVALK_PIPE_DIR"); }
    TempPipeDirectory(const TempPipeDirectory&) = delete;
    TempPipeDirectory& operator=(const TempPipeDirectory&) = delete;

    const std::string& path() const { return mDirectory.path(); }
    /// The folder of a pipe named as pipeName(name) names it.
    std::string folder(const std::string& name = "trevalk-test") const { return path() + "/" + name; }
    /// Lets every account reach the directory (it is owner-only when made).
    void openToAll() const { ::chmod(path().c_str(), 0755); }

private:
    BleTest::TempDirectory mDirectory;
};

} // namespace PipeTest
