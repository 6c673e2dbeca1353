// A hostile peripheral against the central: the BLE stand-in opens a device
// whose attribute server answers every request with the fuzzer's bytes (ATT
// PDUs in well-formed frames, raw bytes, or notifications nobody asked for),
// while the central discovers services, characteristics and descriptors,
// reads, writes and subscribes. Nothing may crash, leak or hang; the calls
// may fail.
//
// Input: records of [flags][length][bytes]; flags bit 0: send the bytes raw
// (no L2CAP frame around them), bit 1: send without waiting for a request.
// The flags of the first record also choose two holds of the central's
// threads, 2 ms each, through the link step. Bit 2: each connection attempt
// is held once its socket has connected, and the first call waits for the
// first attempt to get there, so that the call comes while that attempt is
// under way. Bit 3: a call that waits for the link is held each time its
// wait wakes, before it looks again, so that the receive thread reads a
// hang-up that came right after the link was set up first. So the
// interleavings in which the link changes before a caller looks are met on
// every input that asks for them, not only when the scheduler gives them.
#include "FuzzSupport.h"

#include "BleSeam.h"
#include "bluetoothleapis.h"
#include "fileapi.h"
#include "winbase_sync.h"
#include "winerror.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using trevalk::Fuzz::Bytes;

namespace
{
const char* const kAddress = "A1B2C3D4E5F6";

struct Record
{
    bool raw;
    bool unsolicited;
    Bytes bytes;
};

using trevalk::platform::ble::LinkEvent;

std::atomic<bool> gHoldAttempts{false};
std::atomic<bool> gHoldWaiters{false};
// An attempt of this run has connected its socket.
std::atomic<bool> gAttemptConnected{false};

void holdThreads(LinkEvent event)
{
    if (event == LinkEvent::Connected)
        gAttemptConnected = true;
    if ((event == LinkEvent::Connected && gHoldAttempts) || (event == LinkEvent::WaiterWoken && gHoldWaiters))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

/// With attempts held: waits (1 s at most) until the first attempt has
/// connected its socket, so that the first call comes during its hold.
void awaitTheFirstAttempt()
{
    for (int i = 0; i < 10000 && gHoldAttempts && !gAttemptConnected; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

/// The bus folder, made once for the process, and the link step.
const std::string& deviceFolder()
{
    static const std::string folder = []
    {
        char pattern[] = "/tmp/trevalk-fuzz-central-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        const std::string bus = pattern;
        ::setenv("TREVALK_BLE_DIR", bus.c_str(), 1);
        ::setenv("TREVALK_BLE_ATT_TIMEOUT_MS", "50", 1);
        const std::string device = bus + "/" + kAddress;
        ::mkdir(device.c_str(), 0700);
        std::ofstream(device + "/name") << "VTX-FUZZ";
        trevalk::platform::ble::setLinkStep(holdThreads);
        return device;
    }();
    return folder;
}

/// Reads one frame of the central; false when the link closed.
bool readFrame(int fd)
{
    std::uint8_t header[4];
    std::size_t have = 0;
    while (have < sizeof header)
    {
        if (!trevalk::Fuzz::waitReadable(fd, 100))
            return false;
        const ssize_t got = ::recv(fd, header + have, sizeof header - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    std::size_t left = header[0] | (header[1] << 8);
    std::uint8_t body[512];
    while (left > 0)
    {
        if (!trevalk::Fuzz::waitReadable(fd, 100))
            return false;
        const ssize_t got = ::recv(fd, body, std::min(left, sizeof body), 0);
        if (got <= 0)
            return false;
        left -= static_cast<std::size_t>(got);
    }
    return true;
}

/// Serves the records over as many connections as the central opens, then
/// takes the attribute server off the bus, so that later calls fail at once.
void serve(int listenFd, const std::string& socketPath, const std::vector<Record>& records)
{
    std::size_t next = 0;
    while (next < records.size() && trevalk::Fuzz::waitReadable(listenFd, 50))
    {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            break;
        bool open = true;
        while (open && next < records.size())
        {
            const Record& record = records[next++];
            if (!record.unsolicited && trevalk::Fuzz::waitReadable(fd, 10) && !readFrame(fd))
                open = false;
            Bytes out;
            if (!record.raw)
            {
                out = {static_cast<std::uint8_t>(record.bytes.size()), 0x00, 0x04, 0x00};
            }
            out.insert(out.end(), record.bytes.begin(), record.bytes.end());
            if (open && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                open = false;
        }
        ::close(fd);
    }
    ::unlink(socketPath.c_str());
    ::close(listenFd);
}

void CALLBACK onChanged(BTH_LE_GATT_EVENT_TYPE, PVOID event, PVOID)
{
    const auto* changed = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(event);
    // Touch every byte the central says it delivered.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < changed->CharacteristicValueDataSize; ++i)
        sum = static_cast<std::uint8_t>(sum + changed->CharacteristicValue->Data[i]);
}

void useDevice(HANDLE device)
{
    USHORT count = 0;
    BluetoothGATTGetServices(device, 0, nullptr, &count, BLUETOOTH_GATT_FLAG_NONE);
    std::vector<BTH_LE_GATT_SERVICE> services(count);
    if (count > 0)
        BluetoothGATTGetServices(device, count, services.data(), &count, BLUETOOTH_GATT_FLAG_NONE);

    count = 0;
    BluetoothGATTGetCharacteristics(device, nullptr, 0, nullptr, &count, BLUETOOTH_GATT_FLAG_NONE);
    std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics(count);
    if (count == 0 || FAILED(BluetoothGATTGetCharacteristics(device, nullptr, count, characteristics.data(),
                                                             &count, BLUETOOTH_GATT_FLAG_NONE)))
        return;
    characteristics.resize(std::min<std::size_t>(count, 4));

    std::vector<BLUETOOTH_GATT_EVENT_HANDLE> registrations;
    for (BTH_LE_GATT_CHARACTERISTIC& characteristic : characteristics)
    {
        USHORT descriptorCount = 0;
        BluetoothGATTGetDescriptors(device, &characteristic, 0, nullptr, &descriptorCount,
                                    BLUETOOTH_GATT_FLAG_NONE);
        std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors(descriptorCount);
        if (descriptorCount > 0 && SUCCEEDED(BluetoothGATTGetDescriptors(
                                       device, &characteristic, descriptorCount, descriptors.data(),
                                       &descriptorCount, BLUETOOTH_GATT_FLAG_NONE)))
        {
            BTH_LE_GATT_DESCRIPTOR_VALUE value{};
            value.DescriptorType = ClientCharacteristicConfiguration;
            value.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
            BluetoothGATTSetDescriptorValue(device, &descriptors[0], &value, BLUETOOTH_GATT_FLAG_NONE);
        }
        if (characteristic.IsReadable)
        {
            USHORT required = 0;
            BluetoothGATTGetCharacteristicValue(device, &characteristic, 0, nullptr, &required,
                                                BLUETOOTH_GATT_FLAG_NONE);
            if (required > 0)
            {
                std::vector<std::uint8_t> buffer(required);
                auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(buffer.data());
                BluetoothGATTGetCharacteristicValue(device, &characteristic, required, value, &required,
                                                    BLUETOOTH_GATT_FLAG_NONE);
            }
        }
        if (characteristic.IsNotifiable)
        {
            BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
            registration.NumCharacteristics = 1;
            registration.Characteristics[0] = characteristic;
            BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
            if (SUCCEEDED(BluetoothGATTRegisterEvent(device, CharacteristicValueChangedEvent, &registration,
                                                     onChanged, nullptr, &handle, BLUETOOTH_GATT_FLAG_NONE)))
                registrations.push_back(handle);
        }
        if (characteristic.IsWritable)
        {
            std::vector<std::uint8_t> buffer(sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + 20);
            auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(buffer.data());
            value->DataSize = 20;
            BluetoothGATTSetCharacteristicValue(device, &characteristic, value, 0, BLUETOOTH_GATT_FLAG_NONE);
        }
    }
    for (BLUETOOTH_GATT_EVENT_HANDLE handle : registrations)
        BluetoothGATTUnregisterEvent(handle, BLUETOOTH_GATT_FLAG_NONE);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& folder = deviceFolder();
    trevalk::Fuzz::Input input(data, size);
    std::vector<Record> records;
    while (!input.empty() && records.size() < 64)
    {
        const std::uint8_t flags = input.byte();
        if (records.empty())
        {
            gHoldAttempts = (flags & 4) != 0;
            gHoldWaiters = (flags & 8) != 0;
        }
        records.push_back(Record{(flags & 1) != 0, (flags & 2) != 0, input.record()});
    }

    gAttemptConnected = false;
    const std::string socketPath = folder + "/att.sock";
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ::unlink(socketPath.c_str());
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 4) != 0)
        std::abort();
    std::thread peripheral(serve, listenFd, std::cref(socketPath), std::cref(records));

    const std::string path = folder + "#{A63928C5-F337-4181-9412-09B8A6D8826F}";
    HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device != INVALID_HANDLE_VALUE)
    {
        awaitTheFirstAttempt();
        useDevice(device);
        CloseHandle(device);
    }
    peripheral.join();
    return 0;
}
