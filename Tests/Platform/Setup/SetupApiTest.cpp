/*
 * Tests a SetupAPI layer that presents a bus folder as Bluetooth LE devices, one per device folder
 * made by TempBusDirectory, with properties read from that folder's files. Each test opens a
 * device set, enumerates it, reads properties with the usual size query followed by the read, and
 * destroys the set. The node status follows whether something listens on the folder's att.sock,
 * and a link this process lost is reported once. Each device has one child whose interfaces are
 * the services listed in its services file, or the token service when that file is absent or
 * unusable. Other tests cover read caps on the name and services files, files that are not plain
 * files, and allocation failures injected through setAllocationStep.
 */
#include "setupapi.h"
#include "bluetoothleapis.h"
#include "windows.h"

#include "../../../Platform/Source/Bus/LinkLosses.h"
#include "BleTestSupport.h"
#include "SetupSeam.h"
#include "TempBusDirectory.h"
#include "TokenPeripheral.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace
{
constexpr GUID kTokenService = {0xa63928c5, 0xf337, 0x4181, {0x94, 0x12, 0x09, 0xb8, 0xa6, 0xd8, 0x82, 0x6f}};
constexpr GUID kOtherService = {0x0000180f, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};

// Each UTF-16 unit as two little-endian bytes, the layout of SetupAPI's string properties; u"A"
// gives {0x41, 0x00}.
std::vector<BYTE> utf16le(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text)
    {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

class SetupApiTest : public testing::Test
{
protected:
    std::string addDevice(const std::string& address, const char* name, bool listening)
    {
        return bus.addDevice(address, name, listening);
    }

    // Size query with no buffer, then the read. A failure other than ERROR_INSUFFICIENT_BUFFER is
    // stored in error and gives an empty vector, and so does a size query that succeeds.
    static std::vector<BYTE> property(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key,
                                      DWORD* error = nullptr)
    {
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        if (SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0))
            return {};
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        {
            if (error)
                *error = GetLastError();
            return {};
        }
        std::vector<BYTE> value(size);
        EXPECT_TRUE(SetupDiGetDevicePropertyW(set, &device, &key, &type, value.data(), size, &size, 0));
        return value;
    }

    // Walks indexes until SetupDiEnumDeviceInfo fails; any error other than ERROR_NO_MORE_ITEMS
    // fails the test.
    static std::vector<SP_DEVINFO_DATA> devices(HDEVINFO set)
    {
        std::vector<SP_DEVINFO_DATA> found;
        for (DWORD i = 0;; ++i)
        {
            SP_DEVINFO_DATA d{};
            d.cbSize = sizeof d;
            if (!SetupDiEnumDeviceInfo(set, i, &d))
            {
                EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
                return found;
            }
            found.push_back(d);
        }
    }

    // Interface paths of one device for the class cls. Each takes a size query, a buffer of that
    // size and then the detail read.
    static std::vector<std::string> interfacePaths(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID& cls)
    {
        std::vector<std::string> paths;
        for (DWORD i = 0;; ++i)
        {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, device, &cls, i, &data))
                return paths;
            DWORD needed = 0;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
            // GPTR gives zeroed, fixed memory of the queried size.
            auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(GlobalAlloc(GPTR, needed));
            // cbSize is the size of the fixed part of the structure, not of the whole buffer;
            // SetupAPI checks it.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
            paths.push_back(detail->DevicePath);
            GlobalFree(detail);
        }
    }

    TempBusDirectory bus;
    // Set from bus, which is declared first and so is built before this line runs.
    const std::string mBus = bus.path();
};
} // namespace

TEST_F(SetupApiTest, EveryDeviceFolderIsOneBluetoothLeDevice)
{
    // Only the two folders added by addDevice are devices; the folders made with mkdir and the
    // plain file are not listed.
    addDevice("D0B5C2A01F3E", "VTX-0001", true);
    addDevice("0A0B0C0D0E0F", "VTX-0002", false);
    ::mkdir((mBus + "/not-a-device").c_str(), 0700);
    ::mkdir((mBus + "/d0b5c2a01f3f").c_str(), 0700);
    std::ofstream(mBus + "/AABBCCDDEEFF") << "a file";

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    auto list = devices(set);
    ASSERT_EQ(2u, list.size());
    // The set is in address order: 0A0B0C0D0E0F comes before D0B5C2A01F3E. The "s" literal keeps
    // the terminating null in the string.
    EXPECT_EQ(utf16le(u"VTX-0002\0"s), property(set, list[0], DEVPKEY_Device_FriendlyName));
    EXPECT_EQ(utf16le(u"VTX-0001\0"s), property(set, list[1], DEVPKEY_Device_FriendlyName));
    // A multi-string: one id, then the null that ends it and the null that ends the list.
    EXPECT_EQ(utf16le(u"BTHLE\\Dev_d0b5c2a01f3e\0\0"s), property(set, list[1], DEVPKEY_Device_HardwareIds));
    EXPECT_EQ(1u, interfacePaths(set, &list[1], GUID_BLUETOOTHLE_DEVICE_INTERFACE).size());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A destroyed set is no longer a valid handle, so a second destroy fails.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, NodeStatusFollowsTheAttributeServerAtEachCall)
{
    const std::string folder = addDevice("D0B5C2A01F3E", "VTX-0001", false);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(1u, list.size());
    // Four little-endian bytes put together as a DWORD; a value of any other size gives 0.
    auto status = [&]
    {
        const auto v = property(set, list[0], DEVPKEY_Device_DevNodeStatus);
        EXPECT_EQ(4u, v.size());
        return v.size() == 4 ? DWORD(v[0] | v[1] << 8 | v[2] << 16 | DWORD(v[3]) << 24) : 0u;
    };
    EXPECT_TRUE(status() & DN_DEVICE_DISCONNECTED) << "no att.sock";

    // A socket file with nobody listening is out of range too.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A socket bound on att.sock and closed at once, so a connection to it is refused.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (folder + "/att.sock").c_str());
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::close(stale);
    EXPECT_TRUE(status() & DN_DEVICE_DISCONNECTED) << "refused connection";

    // Now something listens on att.sock; the same set shows the change, since the status is read
    // at each call.
    bus.enterRange("D0B5C2A01F3E");
    EXPECT_FALSE(status() & DN_DEVICE_DISCONNECTED);
    EXPECT_TRUE(status() & DN_STARTED);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ALinkThisProcessLostReadsDisconnectedOnceThoughTheDeviceIsBack)
{
    trevalk::Simulator::TokenPeripheral token(mBus, "D0B5C2A01F3E", "VTX-0001");
    token.setBehaviour(std::make_shared<BleTest::RecordingBehaviour>());
    token.start();
    // Opens the token service interface of the device, the path that BleTest builds for its
    // address.
    const auto open = []
    {
        return CreateFileA(BleTest::tokenServicePath("D0B5C2A01F3E").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    // Discovery, over the handle's link.
    const auto useLink = [](HANDLE device)
    {
        USHORT count = 0;
        // With no buffer, ERROR_MORE_DATA means services were found, so the link carried a
        // request.
        return BluetoothGATTGetServices(device, 0, nullptr, &count, 0) == HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    };

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(1u, list.size());
    // Each read is a size query and then the read of the four bytes.
    const auto disconnected = [&]
    {
        const auto v = property(set, list[0], DEVPKEY_Device_DevNodeStatus);
        // DN_DEVICE_DISCONNECTED lies in the most significant byte, so the shift tests its bit in
        // v[3].
        return v.size() == 4 && (v[3] & (DN_DEVICE_DISCONNECTED >> 24)) != 0;
    };

    // Closing a handle whose link is up is no loss.
    HANDLE closed = open();
    ASSERT_TRUE(useLink(closed));
    CloseHandle(closed);
    EXPECT_FALSE(disconnected());

    // Out of range and back before anyone looked: the loss is still read, once.
    HANDLE device = open();
    ASSERT_TRUE(useLink(device));
    // The link drops and comes back while the handle is open, with no status read in between.
    token.leaveRange();
    token.enterRange();
    // waitFor repeats the read until one is true; that read takes the loss, so the read after it
    // is false.
    EXPECT_TRUE(BleTest::waitFor(disconnected)) << "the loss is never reported";
    EXPECT_FALSE(disconnected()) << "the loss is reported once";
    CloseHandle(device);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ChildServiceInterfaceHasTheDevicePath)
{
    const std::string folder = addDevice("D0B5C2A01F3E", "VTX-0001", true);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(1u, list.size());
    // A child id is the service GUID and the device address after BTHLEDEVICE.
    const std::string child = "BTHLEDEVICE\\{A63928C5-F337-4181-9412-09B8A6D8826F}_DEV_D0B5C2A01F3E";
    std::u16string expected(child.begin(), child.end());
    EXPECT_EQ(utf16le(expected + u'\0' + u'\0'), property(set, list[0], DEVPKEY_Device_Children));

    // A set of one device's children, opened by passing the child id in place of a class.
    HDEVINFO children =
        SetupDiGetClassDevsA(nullptr, child.c_str(), nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, children);
    auto childDevices = devices(children);
    ASSERT_EQ(1u, childDevices.size());
    const auto paths = interfacePaths(children, &childDevices[0], kTokenService);
    ASSERT_EQ(1u, paths.size());
    // rfind at position 0 is 0 only when the path starts with the device folder.
    EXPECT_EQ(0u, paths[0].rfind(folder, 0)) << paths[0] << " names the device folder";
    EXPECT_TRUE(interfacePaths(children, &childDevices[0], kOtherService).empty());
    SetupDiDestroyDeviceInfoList(children);
    SetupDiDestroyDeviceInfoList(set);

    // An id that names no child gives no set, and the error is ERROR_INVALID_DATA.
    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsA(nullptr, "BTHLEDEVICE\\{unknown}", nullptr,
                                                         DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
}

TEST_F(SetupApiTest, FolderDeclaringOtherServicesOffersNoTokenInterface)
{
    const std::string folder = addDevice("112233445566", "Heart rate", true);
    // With no services file the child is the token service, as above; this file lists another
    // service in its place.
    std::ofstream(folder + "/services") << "{0000180F-0000-1000-8000-00805F9B34FB}\n";
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(1u, list.size());
    const std::string child = "BTHLEDEVICE\\{0000180F-0000-1000-8000-00805F9B34FB}_DEV_112233445566";
    HDEVINFO children =
        SetupDiGetClassDevsA(nullptr, child.c_str(), nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, children);
    auto childDevices = devices(children);
    ASSERT_EQ(1u, childDevices.size());
    EXPECT_TRUE(interfacePaths(children, &childDevices[0], kTokenService).empty());
    EXPECT_EQ(1u, interfacePaths(children, &childDevices[0], kOtherService).size());
    SetupDiDestroyDeviceInfoList(children);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, MissingNameAndBadCalls)
{
    // No name is given, so FriendlyName is absent and reads as ERROR_NOT_FOUND.
    addDevice("D0B5C2A01F3E", nullptr, true);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(1u, list.size());
    DWORD error = 0;
    EXPECT_TRUE(property(set, list[0], DEVPKEY_Device_FriendlyName, &error).empty());
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), error);

    // A buffer one byte short is refused with the size, and nothing is written.
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    // The status needs 4 bytes; the 0xEE fill shows that nothing was written into the 3-byte
    // buffer.
    std::vector<BYTE> buffer(3, 0xEE);
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &list[0], &DEVPKEY_Device_DevNodeStatus, &type, buffer.data(),
                                           3, &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(4u, size);
    EXPECT_EQ(std::vector<BYTE>(3, 0xEE), buffer);

    SP_DEVINFO_DATA wrong{};
    // A cbSize other than the structure's size is refused before the set is looked at.
    wrong.cbSize = 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &wrong));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    // list[0] is plain data, but the set it came from is gone, so the call fails on the handle.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &list[0]));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(SetupApiTest, TheNameIsReadUpToTheLongestBleNameOnly)
{
    // A BLE name has at most 248 bytes; a name file of a megabyte is not read whole.
    const std::string longest(248, 'N');
    // 248 N and then one MiB of X: only the first 248 bytes are read.
    addDevice("D0B5C2A01F3E", (longest + std::string(1 << 20, 'X')).c_str(), false);
    // The line feed after 248 bytes is beyond the cap, so this name reads the same as the first.
    addDevice("D0B5C2A01F3F", (longest + "\n").c_str(), false);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(2u, list.size());
    // 248 UTF-16 units and the null: 498 bytes.
    const std::vector<BYTE> expected = utf16le(std::u16string(longest.begin(), longest.end()) + u'\0');
    EXPECT_EQ(expected, property(set, list[0], DEVPKEY_Device_FriendlyName));
    EXPECT_EQ(expected, property(set, list[1], DEVPKEY_Device_FriendlyName));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, EmptyOrMissingBusHasNoDevices)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    EXPECT_TRUE(devices(set).empty());
    SetupDiDestroyDeviceInfoList(set);
    ::setenv("TREVALK_BLE_DIR", (mBus + "/missing").c_str(), 1);
    // The bus folder now named by TREVALK_BLE_DIR does not exist, and the set lists no devices.
    set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(devices(set).empty());
    SetupDiDestroyDeviceInfoList(set);
}

// ---- the files of a device folder are outside input ------------------------

namespace
{
/// What stands at `name` or `services` in place of a plain file.
enum class BadFile
{
    FifoWithoutWriter,
    FifoWithIdleWriter,
    LinkToZeros,
    LinkToRandomBytes,
    Folder
};

struct BadFileCase
{
    const char* label;
    const char* file; ///< "name" or "services"
    BadFile kind;
};

// Each of the five kinds in place of each of the two files: ten cases.
const BadFileCase kBadFiles[] = {
    {"NameFifoWithoutWriter", "name", BadFile::FifoWithoutWriter},
    {"NameFifoWithIdleWriter", "name", BadFile::FifoWithIdleWriter},
    {"NameLinkToDevZero", "name", BadFile::LinkToZeros},
    {"NameLinkToDevUrandom", "name", BadFile::LinkToRandomBytes},
    {"NameFolder", "name", BadFile::Folder},
    {"ServicesFifoWithoutWriter", "services", BadFile::FifoWithoutWriter},
    {"ServicesFifoWithIdleWriter", "services", BadFile::FifoWithIdleWriter},
    {"ServicesLinkToDevZero", "services", BadFile::LinkToZeros},
    {"ServicesLinkToDevUrandom", "services", BadFile::LinkToRandomBytes},
    {"ServicesFolder", "services", BadFile::Folder},
};

// The device that gets the bad file; 0A0B0C0D0E0F is its neighbour with plain files.
const char kBadDevice[] = "D0B5C2A01F3E";
const char kTokenChild[] = "BTHLEDEVICE\\{A63928C5-F337-4181-9412-09B8A6D8826F}_DEV_D0B5C2A01F3E";

/// What a scan finds on the bus: the devices of the default set, the names of
/// both, the children of the device with the bad file and the token service
/// interfaces under its first child. Filled on a thread of its own, which
/// holds it, so that a call that hangs there outlives no test object.
struct Enumeration
{
    // Left empty when no exception leaves enumerate.
    std::string exception; ///< what() of an exception that left a call
    std::size_t devices = 0;
    DWORD nameError = ERROR_SUCCESS;
    std::vector<BYTE> name;
    std::vector<BYTE> neighbourName;
    DWORD childrenError = ERROR_SUCCESS;
    std::vector<BYTE> children;
    std::size_t tokenInterfaces = 0;
    // Set last by the scanning thread; the test polls it from its own thread.
    std::atomic<bool> ended{false};
};

/// A property read as the token library reads it (size query, then the
/// value); ERROR_SUCCESS or the call's error. No test assertion: it may run
/// on a thread that outlives its test.
DWORD readProperty(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key, std::vector<BYTE>& value)
{
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    // A size query that succeeds means no value to read, and counts as a failure here.
    if (SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0))
        return ERROR_GEN_FAILURE;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return GetLastError();
    value.assign(size, 0);
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type, value.data(), size, &size, 0))
        return GetLastError();
    return ERROR_SUCCESS;
}

// Fills found step by step, so a call that hangs leaves what was read before it.
void enumerate(Enumeration& found)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return;
    std::vector<SP_DEVINFO_DATA> list;
    for (DWORD i = 0;; ++i)
    {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, i, &device))
            break;
        list.push_back(device);
    }
    found.devices = list.size();
    // Properties are read only when both devices are listed.
    if (list.size() == 2)
    {
        // In address order: the neighbour 0A0B0C0D0E0F, then the device with the bad file.
        readProperty(set, list[0], DEVPKEY_Device_FriendlyName, found.neighbourName);
        found.nameError = readProperty(set, list[1], DEVPKEY_Device_FriendlyName, found.name);
        found.childrenError = readProperty(set, list[1], DEVPKEY_Device_Children, found.children);
    }
    SetupDiDestroyDeviceInfoList(set);
    // Stops when the children read failed or gave less than one UTF-16 unit.
    if (found.childrenError != ERROR_SUCCESS || found.children.size() < 2)
        return;
    std::string child;
    // Takes the low byte of each UTF-16 unit up to the first null, which is enough for an ASCII
    // id: 'B',0,'T',0 gives "BT".
    for (std::size_t i = 0; i + 1 < found.children.size() && found.children[i] != 0; i += 2)
        child.push_back(static_cast<char>(found.children[i]));
    HDEVINFO children =
        SetupDiGetClassDevsA(nullptr, child.c_str(), nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
    if (children == INVALID_HANDLE_VALUE)
        return;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Counts token service interfaces across the whole child set; the index is the count found so
    // far.
    while (SetupDiEnumDeviceInterfaces(children, nullptr, &kTokenService,
                                       static_cast<DWORD>(found.tokenInterfaces), &data))
        ++found.tokenInterfaces;
    SetupDiDestroyDeviceInfoList(children);
}

class SetupApiBadFileTest : public SetupApiTest, public testing::WithParamInterface<BadFileCase>
{
protected:
    void SetUp() override
    {
        addDevice("0A0B0C0D0E0F", "VTX-0002", true);
        addDevice(kBadDevice, "VTX-0001", true);
        // addDevice made both devices with plain files; the chosen one is then removed and
        // replaced by the bad kind.
        mPath = bus.folder(kBadDevice) + "/" + GetParam().file;
        ::unlink(mPath.c_str());
        switch (GetParam().kind)
        {
        case BadFile::FifoWithoutWriter:
            ASSERT_EQ(0, ::mkfifo(mPath.c_str(), 0600));
            break;
        case BadFile::FifoWithIdleWriter:
            ASSERT_EQ(0, ::mkfifo(mPath.c_str(), 0600));
            // Read and write: the open does not wait, and the FIFO has a writer that sends nothing.
            mWriter = ::open(mPath.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_LE(0, mWriter);
            break;
        case BadFile::LinkToZeros:
            ASSERT_EQ(0, ::symlink("/dev/zero", mPath.c_str()));
            break;
        case BadFile::LinkToRandomBytes:
            ASSERT_EQ(0, ::symlink("/dev/urandom", mPath.c_str()));
            break;
        case BadFile::Folder:
            ASSERT_EQ(0, ::mkdir(mPath.c_str(), 0700));
            break;
        }
    }
    // Also lets go of any FIFO call still waiting, so nothing blocks after the test.
    void TearDown() override { release(); }

    /// Lets a call that hangs on a FIFO go: a reader waiting in open goes on
    /// once a writer opens, one waiting in read once the last writer closes,
    /// and a later open finds no file. A call that reads an endless device
    /// cannot be let go.
    void release()
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader waits, and
        // succeeds and wakes a reader blocked in open when one does.
        const int writer = ::open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A folder cannot be unlinked, so it is removed with rmdir.
        if (::unlink(mPath.c_str()) != 0)
            ::rmdir(mPath.c_str());
        if (writer >= 0)
            ::close(writer);
        // The idle writer closes last; a reader in read then sees end of file once no other writer
        // is open.
        if (mWriter >= 0)
            ::close(mWriter);
        mWriter = -1;
    }

    std::string mPath;
    // The idle writer of the FifoWithIdleWriter case; -1 when there is none.
    int mWriter = -1;
};
} // namespace

TEST_P(SetupApiBadFileTest, TheEnumerationReturnsAtOnceAndReadsTheFileAsAbsent)
{
    // Shared with the thread, so a detached thread still has its object when the test is gone.
    auto found = std::make_shared<Enumeration>();
    std::thread scan(
        [found]
        {
            // An exception that leaves a std::thread function ends the process, so it is caught
            // and stored.
            try
            {
                enumerate(*found);
            }
            catch (const std::exception& e)
            {
                found->exception = e.what();
            }
            found->ended = true;
        });
    const bool ended = BleTest::waitFor([&] { return found->ended.load(); });
    // A scan blocked on a FIFO is let go and given a second wait.
    if (!ended)
    {
        release();
        BleTest::waitFor([&] { return found->ended.load(); });
    }
    // Still running: it reads an endless device, so it cannot be joined. FAIL returns from the
    // test here.
    if (!found->ended)
    {
        // Reading an endless device: the thread ends with the test's process.
        scan.detach();
        FAIL() << "the enumeration does not return with " << GetParam().file << " as " << GetParam().label;
    }
    scan.join();
    // A scan that only ended after release still fails, now that the thread is joined.
    ASSERT_TRUE(ended) << "the enumeration waited on " << GetParam().file << " until the test let it go";
    ASSERT_EQ("", found->exception);

    ASSERT_EQ(2u, found->devices) << "a bad file leaves the device in the set";
    EXPECT_EQ(utf16le(u"VTX-0002\0"s), found->neighbourName);
    // A bad name hides only the name, and a bad services file only the service list.
    if (std::string(GetParam().file) == "name")
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), found->nameError) << "a bad name reads as none";
        EXPECT_TRUE(found->name.empty());
    }
    else
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), found->nameError);
        EXPECT_EQ(utf16le(u"VTX-0001\0"s), found->name);
    }
    // A bad `services` reads as none: the device offers the token service.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), found->childrenError);
    const std::string child = kTokenChild;
    EXPECT_EQ(utf16le(std::u16string(child.begin(), child.end()) + u'\0' + u'\0'), found->children);
    EXPECT_EQ(1u, found->tokenInterfaces);
}

// Each case is named after its label.
INSTANTIATE_TEST_SUITE_P(InPlaceOfAPlainFile, SetupApiBadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.label; });

TEST_F(SetupApiTest, TheServicesFileIsReadUpTo64KiBAndALongerOneReadsAsAbsent)
{
    // 65536 bytes: line ends, then one UUID line of 39 bytes at the very end.
    const std::string battery = "{0000180F-0000-1000-8000-00805F9B34FB}\n";
    // 65497 line feeds and the 39-byte line: 65536 bytes, exactly the cap.
    const std::string atTheCap = std::string(65536 - battery.size(), '\n') + battery;
    ASSERT_EQ(65536u, atTheCap.size());
    // Binary mode keeps the byte count exactly as written.
    std::ofstream(addDevice("112233445566", "Heart rate", true) + "/services", std::ios::binary) << atTheCap;
    // One byte over the cap, so this file reads as absent.
    std::ofstream(addDevice("112233445567", "Too long", true) + "/services", std::ios::binary)
        << "\n" + atTheCap;

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto list = devices(set);
    ASSERT_EQ(2u, list.size());
    const auto childList = [](const std::string& id)
    { return utf16le(std::u16string(id.begin(), id.end()) + u'\0' + u'\0'); };
    EXPECT_EQ(childList("BTHLEDEVICE\\{0000180F-0000-1000-8000-00805F9B34FB}_DEV_112233445566"),
              property(set, list[0], DEVPKEY_Device_Children));
    EXPECT_EQ(childList("BTHLEDEVICE\\{A63928C5-F337-4181-9412-09B8A6D8826F}_DEV_112233445567"),
              property(set, list[1], DEVPKEY_Device_Children))
        << "a services file over the cap reads as none: the token service";
    SetupDiDestroyDeviceInfoList(set);
}

// ---- memory running out --------------------------------------------------

namespace
{
using trevalk::platform::setup::SetupAllocation;

/// The allocation point at which memory runs out; -1 for none.
std::atomic<int> gFailingPoint{-1};

// The allocation step installed by setAllocationStep. It throws bad_alloc at the chosen point,
// which the calls under test report as ERROR_NOT_ENOUGH_MEMORY.
void failAtTheChosenPoint(SetupAllocation point)
{
    if (static_cast<int>(point) == gFailingPoint.load())
        throw std::bad_alloc();
}

// Which call a memory case makes.
enum class Call
{
    DefaultSet,
    ChildSet,
    FriendlyName,
    FriendlyNameSize,
    HardwareIds,
    Children,
    NodeStatus
};

struct OutOfMemoryCase
{
    const char* label;
    Call call;
    SetupAllocation point;
};

// Each set call fails at each of its three points; each property read fails where it makes its
// value.
const OutOfMemoryCase kOutOfMemory[] = {
    {"DefaultSetListingTheBus", Call::DefaultSet, SetupAllocation::DeviceList},
    {"DefaultSetMakingTheSet", Call::DefaultSet, SetupAllocation::NewSet},
    {"DefaultSetEnteringTheSet", Call::DefaultSet, SetupAllocation::OpenSets},
    {"ChildSetListingTheBus", Call::ChildSet, SetupAllocation::DeviceList},
    {"ChildSetMakingTheSet", Call::ChildSet, SetupAllocation::NewSet},
    {"ChildSetEnteringTheSet", Call::ChildSet, SetupAllocation::OpenSets},
    {"FriendlyName", Call::FriendlyName, SetupAllocation::PropertyValue},
    {"FriendlyNameSizeQuery", Call::FriendlyNameSize, SetupAllocation::PropertyValue},
    {"HardwareIds", Call::HardwareIds, SetupAllocation::PropertyValue},
    {"Children", Call::Children, SetupAllocation::PropertyValue},
    {"NodeStatus", Call::NodeStatus, SetupAllocation::PropertyValue},
};

/// A bus with one token in range, a set made before memory runs out, and the
/// failing step in place while the test runs.
class SetupApiOutOfMemoryTest : public SetupApiTest
{
protected:
    void SetUp() override
    {
        addDevice(kAddress, "VTX-0001", true);
        // Made before the allocation step is installed, so this set is built with memory to spare.
        mEarlier = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        ASSERT_NE(INVALID_HANDLE_VALUE, mEarlier);
        mList = devices(mEarlier);
        ASSERT_EQ(1u, mList.size());
        trevalk::platform::setup::setAllocationStep(&failAtTheChosenPoint);
    }
    // The failing point and the step are removed first, so the checks below run with memory.
    void TearDown() override
    {
        gFailingPoint = -1;
        trevalk::platform::setup::setAllocationStep(nullptr);
        // SetUp stopped before the set was made.
        if (mEarlier == INVALID_HANDLE_VALUE)
            return;
        // The set made before is whole and usable.
        auto list = devices(mEarlier);
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(utf16le(u"VTX-0001\0"s), property(mEarlier, list[0], DEVPKEY_Device_FriendlyName));
        EXPECT_EQ(1u, interfacePaths(mEarlier, &list[0], GUID_BLUETOOTHLE_DEVICE_INTERFACE).size());
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(mEarlier));
    }

    /// The node status as a scan reads it: four bytes, no size query.
    DWORD nodeStatus(BOOL& ok)
    {
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        // The 0xEE fill stays when the call fails, giving 0xEEEEEEEE.
        BYTE value[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ok = SetupDiGetDevicePropertyW(mEarlier, &mList[0], &DEVPKEY_Device_DevNodeStatus, &type, value,
                                       sizeof value, &size, 0);
        return DWORD(value[0] | value[1] << 8 | value[2] << 16 | DWORD(value[3]) << 24);
    }

    static constexpr const char* kAddress = "D0B5C2A01F3E";
    HDEVINFO mEarlier = INVALID_HANDLE_VALUE;
    std::vector<SP_DEVINFO_DATA> mList;
};

class SetupApiOutOfMemoryTableTest : public SetupApiOutOfMemoryTest,
                                     public testing::WithParamInterface<OutOfMemoryCase>
{
};
} // namespace

TEST_P(SetupApiOutOfMemoryTableTest, TheCallFailsWithNotEnoughMemoryAndLosesNothing)
{
    const OutOfMemoryCase& c = GetParam();
    // Only the point of this case fails; all others allocate as usual.
    gFailingPoint = static_cast<int>(c.point);
    if (c.call == Call::DefaultSet || c.call == Call::ChildSet)
    {
        const std::string child = kTokenChild;
        HDEVINFO set = c.call == Call::DefaultSet
                           ? SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
                           : SetupDiGetClassDevsA(nullptr, child.c_str(), nullptr,
                                                  DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
        // Saved at once, before any later call can change it.
        const DWORD error = GetLastError();
        EXPECT_EQ(INVALID_HANDLE_VALUE, set);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
        if (set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
        return;
    }
    const DEVPROPKEY& key = c.call == Call::HardwareIds  ? DEVPKEY_Device_HardwareIds
                            : c.call == Call::Children   ? DEVPKEY_Device_Children
                            : c.call == Call::NodeStatus ? DEVPKEY_Device_DevNodeStatus
                                                         : DEVPKEY_Device_FriendlyName;
    // 0xEE in type, size and buffer shows whether the failing call wrote into any of them.
    DEVPROPTYPE type = 0xEE;
    DWORD size = 0xEE;
    // 512 bytes hold each of these properties, so only the injected failure can make the read
    // fail.
    std::vector<BYTE> buffer(512, 0xEE);
    // With no buffer, the failure has to come from the size query itself.
    const bool sizeQuery = c.call == Call::FriendlyNameSize;
    const BOOL ok =
        SetupDiGetDevicePropertyW(mEarlier, &mList[0], &key, &type, sizeQuery ? nullptr : buffer.data(),
                                  sizeQuery ? 0 : static_cast<DWORD>(buffer.size()), &size, 0);
    const DWORD error = GetLastError();
    EXPECT_FALSE(ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
    EXPECT_EQ(0xEEu, type) << "a failed call gives nothing";
    EXPECT_EQ(0xEEu, size);
    EXPECT_EQ(std::vector<BYTE>(512, 0xEE), buffer);
}

INSTANTIATE_TEST_SUITE_P(AtEachAllocation, SetupApiOutOfMemoryTableTest, ::testing::ValuesIn(kOutOfMemory),
                         [](const ::testing::TestParamInfo<OutOfMemoryCase>& info)
                         { return info.param.label; });

TEST_F(SetupApiOutOfMemoryTest, ALinkLossIsReportedByTheReadingThatTakesItOrStaysRecorded)
{
    // A loss on a link of this process, the device back in range since.
    const std::shared_ptr<trevalk::platform::bus::LinkRecord> links =
        trevalk::platform::bus::linkRecord(kAddress);
    // Records a loss at the present tick on the link record of this address.
    links->linkLost(links->tick());
    ASSERT_TRUE(links->lossNoted());

    // Memory runs out where the reading makes its value: the call fails, and
    // the loss is left for the next reading.
    gFailingPoint = static_cast<int>(SetupAllocation::PropertyValue);
    // Starts TRUE so that the check below sees the value the call gave.
    BOOL ok = TRUE;
    nodeStatus(ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_TRUE(links->lossNoted()) << "a reading that failed took the loss";

    // With memory to spare, the reading that takes the loss reports it, once.
    gFailingPoint = -1;
    EXPECT_TRUE(nodeStatus(ok) & DN_DEVICE_DISCONNECTED) << "the loss is not reported";
    EXPECT_TRUE(ok);
    EXPECT_FALSE(links->lossNoted());
    EXPECT_FALSE(nodeStatus(ok) & DN_DEVICE_DISCONNECTED) << "the loss is reported once";
    EXPECT_TRUE(ok);
}
