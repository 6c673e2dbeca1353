// Ordinary files and folder searches: the handle kinds behind CreateFileA on a
// log file and FindFirstFileA.
#pragma once

#include "../Handle/KernelObject.h"

#include "windows.h"

#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace file
{

/// The Win32 error code for an errno value of a file call.
DWORD errorOf(int error);

class LocalFile : public KernelObject
{
public:
    /// CreateFileA on an ordinary path (FILE_APPEND_DATA access).
    static HANDLE open(const std::string& path, DWORD creationDisposition, DWORD flagsAndAttributes);

    explicit LocalFile(int fd);
    ~LocalFile() override;

    BOOL write(LPCVOID buffer, DWORD size, LPDWORD written);
    BOOL size(PLARGE_INTEGER size) const;
    BOOL times(LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) const;

private:
    // Closed with the last reference, so a call still running on another
    // thread never writes to a reused descriptor.
    int mFd;
};

class FileSearch : public KernelObject
{
public:
    explicit FileSearch(std::vector<WIN32_FIND_DATAA> entries);
    bool closableByCloseHandle() const override;
    /// The next entry, or false after the last.
    bool next(WIN32_FIND_DATAA& entry);

private:
    std::mutex mMutex;
    std::vector<WIN32_FIND_DATAA> mEntries;
    std::size_t mNext;
};

} // namespace file
} // namespace platform
} // namespace trevalk
