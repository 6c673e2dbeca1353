// A private BLE bus directory for one test: device folders with their name and,
// for devices in range, a listening attribute-server socket (that accepts and
// serves nothing). TREVALK_BLE_DIR points at it while it lives.
#pragma once

#include "BleTestSupport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

class TempBusDirectory
{
public:
    // mPath is read from mDirectory and mEnvironment from mPath, which works only because the
    // members are declared in that order.
    TempBusDirectory() : mPath(mDirectory.path()), mEnvironment(mPath) {}
    ~TempBusDirectory()
    {
        for (auto& l : mListeners)
            ::close(l.second);
    }
    TempBusDirectory(const TempBusDirectory&) = delete;
    TempBusDirectory& operator=(const TempBusDirectory&) = delete;

    const std::string& path() const { return mPath; }
    std::string folder(const std::string& address) const { return mPath + "/" + address; }

    /// A paired device; name nullptr leaves the name file out.
    std::string addDevice(const std::string& address, const char* name, bool inRange)
    {
        ::mkdir(folder(address).c_str(), 0700);
        if (name)
            setName(address, name);
        if (inRange)
            enterRange(address);
        return folder(address);
    }
    void setName(const std::string& address, const std::string& name)
    {
        std::ofstream(folder(address) + "/name", std::ios::binary) << name;
    }
    void enterRange(const std::string& address)
    {
        const std::string path = folder(address) + "/att.sock";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most sizeof sun_path - 1 bytes into the zeroed struct keeps the terminator; a
        // longer path is cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        // The unlink just before this matters because bind fails on an existing file, so a device
        // can enter range again after leaving it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0)
            mListeners[address] = fd;
        else
            ::close(fd);
    }
    // Also unlinks the socket file when no listener is recorded, so it can be called for any
    // address.
    void leaveRange(const std::string& address)
    {
        auto it = mListeners.find(address);
        if (it != mListeners.end())
        {
            ::close(it->second);
            mListeners.erase(it);
        }
        ::unlink((folder(address) + "/att.sock").c_str());
    }
    void removeDevice(const std::string& address)
    {
        leaveRange(address);
        // Deletes the device folder through the shell, with the path in single quotes.
        std::system(("rm -rf '" + folder(address) + "'").c_str());
    }

private:
    BleTest::TempDirectory mDirectory;
    const std::string mPath;
    BleTest::BusEnvironment mEnvironment;
    std::map<std::string, int> mListeners;
};
