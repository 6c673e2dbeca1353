// CreateFileA: hands each kind of device path to the area that opens it, and
// opens ordinary files for appending.
#include "../Bluetooth/BleDevice.h"
#include "../Pipe/PipeClient.h"
#include "../Pipe/PipeDirectory.h"
#include "LocalFile.h"

#include "windows.h"

#include <string>

namespace
{
struct DeviceKind
{
    bool (*matches)(const std::string& path);
    HANDLE (*open)(const std::string& path, DWORD creationDisposition, DWORD flagsAndAttributes);
};

HANDLE openBleDevice(const std::string& path, DWORD creationDisposition, DWORD)
{
    return trevalk::platform::ble::BleDevice::open(path, creationDisposition);
}

// One line per area that opens its own kind of path.
const DeviceKind kDeviceKinds[] = {
    {&trevalk::platform::ble::BleDevice::isDevicePath, &openBleDevice},
    {&trevalk::platform::pipe::isPipePath, &trevalk::platform::pipe::PipeClient::open},
};
} // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try
    {
        const std::string path(lpFileName);
        for (const DeviceKind& kind : kDeviceKinds)
            if (kind.matches(path))
                return kind.open(path, dwCreationDisposition, dwFlagsAndAttributes);
        // Ordinary files are opened for appending only.
        if (dwDesiredAccess == FILE_APPEND_DATA && !path.empty())
            return trevalk::platform::file::LocalFile::open(path, dwCreationDisposition,
                                                            dwFlagsAndAttributes);
    }
    catch (...)
    {
        // No C++ exception leaves a call of this C interface.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}
