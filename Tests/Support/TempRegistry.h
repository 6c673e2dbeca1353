// A private registry tree for one test: values are written as plain files, the
// way an administrator writes them. TREVALK_REGISTRY_DIR points at it while it
// lives.
//
//   TempRegistry registry;
//   registry.write("HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor", "LogLevel", "DEBUG\n");
#pragma once

#include "TempDirectory.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace trevalk
{
namespace test
{

class TempRegistry
{
public:
    TempRegistry() : mDirectory("trevalk-registry") { ::setenv("TREVALK_REGISTRY_DIR", path().c_str(), 1); }
    ~TempRegistry() { ::unsetenv("TREVALK_REGISTRY_DIR"); }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& path() const { return mDirectory.path(); }

    /// The folder of a backslash-separated key path, created on the way.
    std::string keyFolder(const std::string& key) const
    {
        std::string folder = path();
        std::string::size_type start = 0;
        while (start <= key.size())
        {
            const std::string::size_type end = key.find('\\', start);
            folder += "/" + key.substr(start, end == std::string::npos ? std::string::npos : end - start);
            ::mkdir(folder.c_str(), 0755);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return folder;
    }

    /// Writes content as the value's file, byte for byte.
    std::string write(const std::string& key, const std::string& name, const std::string& content) const
    {
        const std::string file = keyFolder(key) + "/" + name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }

    /// The value file's content, or "<missing>".
    std::string read(const std::string& key, const std::string& name) const
    {
        std::ifstream in(keyFolder(key) + "/" + name, std::ios::binary);
        if (!in)
            return "<missing>";
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    TempDirectory mDirectory;
};

} // namespace test
} // namespace trevalk
