// A private directory under /tmp for one test, removed with everything in it.
#pragma once

#include <ftw.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace trevalk
{
namespace test
{

class TempDirectory
{
public:
    explicit TempDirectory(const std::string& prefix = "trevalk")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TempDirectory()
    {
        ::nftw(
            mPath.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace test
} // namespace trevalk
