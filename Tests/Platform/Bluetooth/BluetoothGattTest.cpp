// The BLE GATT stand-in against the in-process token simulator.
#include "BleSeam.h"
#include "BleTestSupport.h"
#include "EventLogRecords.h"
#include "HandleSeam.h"
#include "ThreadProbe.h"

#include "bluetoothleapis.h"
#include "setupapi.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using BleTest::Bytes;
using BleTest::waitFor;
using trevalk::Simulator::TokenPeripheral;
using trevalk::test::threadCount;

namespace
{
const char kAddress[] = "D0B5C2A01F3E";
const GUID kTokenService = {0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
const GUID kWriteCharacteristic = {
    0x563E2883, 0x5C3A, 0x41DA, {0x8E, 0x02, 0x15, 0x64, 0x0A, 0xE7, 0x03, 0xE6}};
const GUID kNotifyCharacteristic = {
    0x5609A734, 0x12C2, 0x49E9, {0x9E, 0xDD, 0x6E, 0xBA, 0x3F, 0xDE, 0xDC, 0x92}};
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

HANDLE openDevice(const std::string& address)
{
    return CreateFileA(BleTest::tokenServicePath(address).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

/// What a value-changed callback saw.
struct Seen
{
    USHORT changedHandle;
    std::size_t reportedSize;
    Bytes data;
    std::thread::id thread;
};

/// Collects callbacks; optionally holds each one until released.
class Collector
{
public:
    static void CALLBACK callback(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context)
    {
        static_cast<Collector*>(context)->take(type,
                                               static_cast<PBLUETOOTH_GATT_VALUE_CHANGED_EVENT>(parameter));
    }

    void take(BTH_LE_GATT_EVENT_TYPE type, PBLUETOOTH_GATT_VALUE_CHANGED_EVENT event)
    {
        EXPECT_EQ(CharacteristicValueChangedEvent, type);
        Seen seen{event->ChangedAttributeHandle, event->CharacteristicValueDataSize,
                  Bytes(event->CharacteristicValue->Data,
                        event->CharacteristicValue->Data + event->CharacteristicValue->DataSize),
                  std::this_thread::get_id()};
        std::unique_lock<std::mutex> lock(mLock);
        mSeen.push_back(seen);
        mRunning = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mHold; });
        mRunning = false;
        if (mOnCall)
        {
            auto action = mOnCall;
            lock.unlock();
            action();
        }
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mSeen;
    }
    std::size_t count() const { return seen().size(); }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mHold = on;
        mChanged.notify_all();
    }
    bool running() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mRunning;
    }
    void onCall(std::function<void()> action)
    {
        std::lock_guard<std::mutex> guard(mLock);
        mOnCall = std::move(action);
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
    bool mHold = false;
    bool mRunning = false;
    std::function<void()> mOnCall;
};

class BluetoothGattTest : public ::testing::Test
{
protected:
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment{bus.path()};
    std::shared_ptr<BleTest::RecordingBehaviour> behaviour = std::make_shared<BleTest::RecordingBehaviour>();
    TokenPeripheral token{bus.path(), kAddress, "tvVantix"};
    HANDLE device = INVALID_HANDLE_VALUE;

    void SetUp() override
    {
        token.setBehaviour(behaviour);
        token.start();
        device = openDevice(kAddress);
        ASSERT_NE(INVALID_HANDLE_VALUE, device);
    }

    void TearDown() override
    {
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
    }

    std::vector<BTH_LE_GATT_SERVICE> services()
    {
        USHORT count = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                  BluetoothGATTGetServices(device, 0, nullptr, &count, 0));
        std::vector<BTH_LE_GATT_SERVICE> list(count);
        EXPECT_EQ(S_OK, BluetoothGATTGetServices(device, count, list.data(), &count, 0));
        return list;
    }

    std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics(BTH_LE_GATT_SERVICE* service)
    {
        USHORT count = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                  BluetoothGATTGetCharacteristics(device, service, 0, nullptr, &count, 0));
        std::vector<BTH_LE_GATT_CHARACTERISTIC> list(count);
        EXPECT_EQ(S_OK, BluetoothGATTGetCharacteristics(device, service, count, list.data(), &count, 0));
        return list;
    }

    BTH_LE_GATT_CHARACTERISTIC characteristic(const GUID& uuid)
    {
        for (const auto& c : characteristics(nullptr))
            if (!c.CharacteristicUuid.IsShortUuid && c.CharacteristicUuid.Value.LongUuid == uuid)
                return c;
        ADD_FAILURE() << "characteristic missing";
        return BTH_LE_GATT_CHARACTERISTIC{};
    }

    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors(BTH_LE_GATT_CHARACTERISTIC c)
    {
        USHORT count = 0;
        const HRESULT first = BluetoothGATTGetDescriptors(device, &c, 0, nullptr, &count, 0);
        if (first == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
            return {};
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), first);
        std::vector<BTH_LE_GATT_DESCRIPTOR> list(count);
        EXPECT_EQ(S_OK, BluetoothGATTGetDescriptors(device, &c, count, list.data(), &count, 0));
        return list;
    }

    HRESULT write(BTH_LE_GATT_CHARACTERISTIC c, const Bytes& bytes, HANDLE on = nullptr)
    {
        std::vector<std::uint64_t> storage(
            (offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + bytes.size() + 8) / 8);
        auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(storage.data());
        value->DataSize = static_cast<ULONG>(bytes.size());
        std::memcpy(value->Data, bytes.data(), bytes.size());
        return BluetoothGATTSetCharacteristicValue(on != nullptr ? on : device, &c, value, 0, 0);
    }

    HRESULT subscribe(HANDLE on = nullptr)
    {
        auto cccd = descriptors(characteristic(kNotifyCharacteristic)).at(0);
        BTH_LE_GATT_DESCRIPTOR_VALUE value{};
        value.DescriptorType = ClientCharacteristicConfiguration;
        value.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
        return BluetoothGATTSetDescriptorValue(on != nullptr ? on : device, &cccd, &value, 0);
    }

    BLUETOOTH_GATT_EVENT_HANDLE listen(Collector& collector)
    {
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
        registration.NumCharacteristics = 1;
        registration.Characteristics[0] = characteristic(kNotifyCharacteristic);
        BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
        EXPECT_EQ(S_OK, BluetoothGATTRegisterEvent(device, CharacteristicValueChangedEvent, &registration,
                                                   &Collector::callback, &collector, &handle, 0));
        return handle;
    }

    /// Has the token notify held, which listens and is subscribed, and keeps
    /// the receive thread in held's callback: it reads nothing from the link
    /// until held is released.
    void holdReceiveThread(Collector& held)
    {
        ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));
        held.hold(true);
        ASSERT_TRUE(token.notify(Bytes{1}));
        ASSERT_TRUE(waitFor([&] { return held.running(); }));
    }

    /// The result of a write of value that held's callback makes once the
    /// token has left range and come back while the receive thread was held
    /// in that callback (so it has not read the hang-up of the old link);
    /// whileAway runs while the token is out of range. E_FAIL when the write
    /// did not return.
    HRESULT writeFromACallbackAfterTheTokenCameBack(Collector& held, const Bytes& value,
                                                    const std::function<void()>& whileAway = nullptr)
    {
        const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
        // Shared with the callback, which may still run when this gives up.
        const auto wrote = std::make_shared<std::promise<HRESULT>>();
        held.onCall([this, wrote, w, value] { wrote->set_value(write(w, value)); });
        holdReceiveThread(held);
        if (HasFatalFailure())
            return E_FAIL;
        token.leaveRange();
        if (whileAway)
            whileAway();
        token.enterRange();
        held.hold(false);
        auto result = wrote->get_future();
        const bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the write from the callback did not return";
        held.onCall(nullptr);
        return returned ? result.get() : E_FAIL;
    }

    /// Reads the token's node status as the scan does (a size query, then
    /// the four bytes): whether it shows the device disconnected.
    static bool readsDisconnected()
    {
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVINFO_DATA entry{};
        entry.cbSize = sizeof entry;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &entry)) << "the token is listed";
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &entry, &DEVPKEY_Device_DevNodeStatus, &type, nullptr, 0,
                                               &size, 0));
        BYTE value[4] = {};
        EXPECT_TRUE(SetupDiGetDevicePropertyW(set, &entry, &DEVPKEY_Device_DevNodeStatus, &type, value,
                                              sizeof value, &size, 0));
        SetupDiDestroyDeviceInfoList(set);
        const DWORD status = value[0] | value[1] << 8 | value[2] << 16 | static_cast<DWORD>(value[3]) << 24;
        return (status & DN_DEVICE_DISCONNECTED) != 0;
    }

    /// Has the token leave range, the loss be read, and the token come back;
    /// waits until the receive thread has set up a link anew by itself (the
    /// registration): a link that has carried no request of a caller yet.
    void comeBackOnANewLink()
    {
        token.leaveRange();
        EXPECT_TRUE(waitFor(readsDisconnected));
        token.enterRange();
        ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));
        ASSERT_FALSE(readsDisconnected());
    }

    /// readsDisconnected on count readings in a row, one answer each.
    static std::vector<bool> readings(int count)
    {
        std::vector<bool> answers;
        for (int i = 0; i < count; ++i)
            answers.push_back(readsDisconnected());
        return answers;
    }

    /// Subscribes with held listening and waits until the node status reads
    /// connected: a loss that an earlier test of this process left for the
    /// token's address is read and gone.
    BLUETOOTH_GATT_EVENT_HANDLE listenSubscribedAndConnected(Collector& held)
    {
        BLUETOOTH_GATT_EVENT_HANDLE registration = listen(held);
        EXPECT_EQ(S_OK, subscribe());
        EXPECT_TRUE(waitFor([] { return !readsDisconnected(); }));
        return registration;
    }
};

using Readings = std::vector<bool>;
} // namespace

TEST_F(BluetoothGattTest, DiscoversTheTokenTable)
{
    const auto list = services();
    ASSERT_EQ(2u, list.size());
    EXPECT_TRUE(list[0].ServiceUuid.IsShortUuid);
    EXPECT_EQ(0x1800, list[0].ServiceUuid.Value.ShortUuid);
    EXPECT_FALSE(list[1].ServiceUuid.IsShortUuid);
    EXPECT_EQ(kTokenService, list[1].ServiceUuid.Value.LongUuid);

    BTH_LE_GATT_SERVICE tokenService = list[1];
    const auto chars = characteristics(&tokenService);
    ASSERT_EQ(2u, chars.size());
    const BTH_LE_GATT_CHARACTERISTIC& w = chars[0];
    const BTH_LE_GATT_CHARACTERISTIC& n = chars[1];
    EXPECT_EQ(kWriteCharacteristic, w.CharacteristicUuid.Value.LongUuid);
    EXPECT_EQ(kNotifyCharacteristic, n.CharacteristicUuid.Value.LongUuid);
    EXPECT_EQ(tokenService.AttributeHandle, w.ServiceHandle);
    EXPECT_EQ(w.AttributeHandle + 1, w.CharacteristicValueHandle);
    EXPECT_TRUE(w.IsWritable);
    EXPECT_FALSE(w.IsNotifiable || w.IsReadable || w.IsWritableWithoutResponse);
    EXPECT_TRUE(n.IsNotifiable);
    EXPECT_FALSE(n.IsWritable || n.IsReadable || n.IsIndicatable);

    // No service given: the one the device path names.
    const auto named = characteristics(nullptr);
    ASSERT_EQ(2u, named.size());
    EXPECT_EQ(w.AttributeHandle, named[0].AttributeHandle);

    const auto d = descriptors(n);
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ(ClientCharacteristicConfiguration, d[0].DescriptorType);
    EXPECT_EQ(0x2902, d[0].DescriptorUuid.Value.ShortUuid);
    EXPECT_EQ(n.AttributeHandle, d[0].CharacteristicHandle);
    EXPECT_EQ(n.CharacteristicValueHandle + 1, d[0].AttributeHandle);
    EXPECT_EQ(CharacteristicUserDescription, d[1].DescriptorType);

    USHORT count = 7;
    BTH_LE_GATT_CHARACTERISTIC writeCharacteristic = w;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              BluetoothGATTGetDescriptors(device, &writeCharacteristic, 0, nullptr, &count, 0));
    EXPECT_EQ(0, count);
}

TEST_F(BluetoothGattTest, ListBuffersAreNeverOverrun)
{
    BTH_LE_GATT_SERVICE buffer[3];
    std::memset(buffer, 0xAB, sizeof buffer);
    USHORT count = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER),
              BluetoothGATTGetServices(device, 1, buffer, &count, 0));
    EXPECT_EQ(2, count);
    const auto* raw = reinterpret_cast<const unsigned char*>(buffer);
    for (std::size_t i = 0; i < sizeof buffer; ++i)
        ASSERT_EQ(0xAB, raw[i]) << "byte " << i;

    EXPECT_EQ(E_INVALIDARG, BluetoothGATTGetServices(device, 2, nullptr, &count, 0));
    EXPECT_EQ(E_INVALIDARG, BluetoothGATTGetServices(device, 0, buffer, &count, 0));
    EXPECT_EQ(E_INVALIDARG, BluetoothGATTGetServices(device, 3, buffer, nullptr, 0));
    EXPECT_EQ(S_OK, BluetoothGATTGetServices(device, 3, buffer, &count, 0));
    EXPECT_EQ(2, count);
    for (std::size_t i = 2 * sizeof(BTH_LE_GATT_SERVICE); i < sizeof buffer; ++i)
        ASSERT_EQ(0xAB, raw[i]) << "byte " << i;
}

TEST_F(BluetoothGattTest, ReadsCharacteristicAndDescriptorValues)
{
    BTH_LE_GATT_SERVICE access = services().at(0);
    BTH_LE_GATT_CHARACTERISTIC name = characteristics(&access).at(0);
    ASSERT_TRUE(name.IsReadable);

    USHORT required = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
              BluetoothGATTGetCharacteristicValue(device, &name, 0, nullptr, &required, 0));
    EXPECT_EQ(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + 8, required);
    std::vector<std::uint64_t> storage(8);
    auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(storage.data());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER),
              BluetoothGATTGetCharacteristicValue(device, &name, required - 1, value, &required, 0));
    ASSERT_EQ(S_OK, BluetoothGATTGetCharacteristicValue(device, &name, required, value, &required, 0));
    EXPECT_EQ("tvVantix", std::string(value->Data, value->Data + value->DataSize));

    BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    EXPECT_EQ(E_BLUETOOTH_ATT_READ_NOT_PERMITTED,
              BluetoothGATTGetCharacteristicValue(device, &w, 0, nullptr, &required, 0));

    BTH_LE_GATT_DESCRIPTOR cccd = descriptors(characteristic(kNotifyCharacteristic)).at(0);
    auto readConfiguration = [&](BTH_LE_GATT_DESCRIPTOR_VALUE& out)
    {
        USHORT size = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                  BluetoothGATTGetDescriptorValue(device, &cccd, 0, nullptr, &size, 0));
        std::vector<std::uint64_t> buffer((size + 7) / 8 + 1);
        auto* v = reinterpret_cast<PBTH_LE_GATT_DESCRIPTOR_VALUE>(buffer.data());
        EXPECT_EQ(S_OK, BluetoothGATTGetDescriptorValue(device, &cccd, size, v, &size, 0));
        out = *v;
        return Bytes(v->Data, v->Data + v->DataSize);
    };
    BTH_LE_GATT_DESCRIPTOR_VALUE before{};
    EXPECT_EQ((Bytes{0x00, 0x00}), readConfiguration(before));
    EXPECT_FALSE(before.ClientCharacteristicConfiguration.IsSubscribeToNotification);
    ASSERT_EQ(S_OK, subscribe());
    BTH_LE_GATT_DESCRIPTOR_VALUE after{};
    EXPECT_EQ((Bytes{0x01, 0x00}), readConfiguration(after));
    EXPECT_EQ(ClientCharacteristicConfiguration, after.DescriptorType);
    EXPECT_TRUE(after.ClientCharacteristicConfiguration.IsSubscribeToNotification);
    EXPECT_FALSE(after.ClientCharacteristicConfiguration.IsSubscribeToIndication);
}

TEST_F(BluetoothGattTest, WriteOf140BytesIsOneAcknowledgedValue)
{
    Bytes value(140);
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(S_OK, write(characteristic(kWriteCharacteristic), value));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    EXPECT_EQ(value, behaviour->writes()[0]);

    // One PDU holds at most MTU - 3 = 244 value bytes; long writes are not spoken.
    EXPECT_EQ(S_OK, write(characteristic(kWriteCharacteristic), Bytes(244, 0x55)));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
              write(characteristic(kWriteCharacteristic), Bytes(245, 0x55)));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 2; }));
}

TEST_F(BluetoothGattTest, WriteReturnsOnlyOnceAcknowledged)
{
    // A second handle with a short ATT time-out.
    BleTest::BusEnvironment shortTimeout(bus.path(), 300);
    HANDLE impatient = openDevice(kAddress);
    ASSERT_NE(INVALID_HANDLE_VALUE, impatient);
    BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);

    token.setAcknowledgeWrites(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT), write(w, Bytes{1, 2, 3}, impatient));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; })) << "the value did reach the token";

    // The timed-out link is given up; the next call connects afresh.
    token.setAcknowledgeWrites(true);
    EXPECT_EQ(S_OK, write(w, Bytes{4}, impatient));
    CloseHandle(impatient);
}

TEST_F(BluetoothGattTest, NotificationsReachTheListenerOnOneReceiveThreadInOrder)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(collector);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));

    const int kCount = 50;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(token.notify(Bytes(1 + i % 20, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(waitFor([&] { return collector.count() == kCount; }));

    const auto seen = collector.seen();
    const BTH_LE_GATT_CHARACTERISTIC n = characteristic(kNotifyCharacteristic);
    for (int i = 0; i < kCount; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(Bytes(1 + i % 20, static_cast<std::uint8_t>(i)), seen[i].data);
        EXPECT_EQ(seen[i].data.size(), seen[i].reportedSize);
        EXPECT_EQ(n.AttributeHandle, seen[i].changedHandle);
        EXPECT_EQ(seen[0].thread, seen[i].thread);
    }
    EXPECT_NE(std::this_thread::get_id(), seen[0].thread);
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ReRegistrationMovesDeliveryToTheNewListener)
{
    Collector first, second;
    BLUETOOTH_GATT_EVENT_HANDLE a = listen(first);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));
    ASSERT_TRUE(token.notify(Bytes{1}));
    ASSERT_TRUE(waitFor([&] { return first.count() == 1; }));

    ASSERT_EQ(S_OK, BluetoothGATTUnregisterEvent(a, 0));
    EXPECT_EQ(E_HANDLE, BluetoothGATTUnregisterEvent(a, 0));
    BLUETOOTH_GATT_EVENT_HANDLE b = listen(second);
    ASSERT_TRUE(token.notify(Bytes{2}));
    ASSERT_TRUE(waitFor([&] { return second.count() == 1; }));
    EXPECT_EQ(1u, first.count());
    EXPECT_EQ((Bytes{2}), second.seen()[0].data);
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(b, 0));
}

TEST_F(BluetoothGattTest, UnregisterWaitsForTheRunningCallbackAndNoneRunsAfter)
{
    Collector held, witness;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(held);
    BLUETOOTH_GATT_EVENT_HANDLE witnessRegistration = listen(witness);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));

    held.hold(true);
    ASSERT_TRUE(token.notify(Bytes{1}));
    ASSERT_TRUE(waitFor([&] { return held.running(); }));

    std::atomic<bool> returned{false};
    std::atomic<DWORD> unregisteringId{0};
    std::thread unregistering(
        [&]
        {
            unregisteringId = GetCurrentThreadId();
            EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
            returned = true;
        });
    // While the callback is held, UnregisterEvent must not come back.
    ASSERT_TRUE(waitFor([&] { return unregisteringId.load() != 0; }));
    EXPECT_TRUE(trevalk::test::waitUntilBlocked(unregisteringId));
    EXPECT_FALSE(returned);
    held.hold(false);
    unregistering.join();
    EXPECT_TRUE(returned);

    // The witness proves the next notification was dispatched; the
    // unregistered listener did not get it.
    ASSERT_TRUE(token.notify(Bytes{2}));
    ASSERT_TRUE(waitFor([&] { return witness.count() == 2; }));
    EXPECT_EQ(1u, held.count());
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(witnessRegistration, 0));
}

TEST_F(BluetoothGattTest, CallbackMayUnregisterItselfAndUseTheDevice)
{
    Collector self, witness;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(self);
    BLUETOOTH_GATT_EVENT_HANDLE witnessRegistration = listen(witness);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));

    // A request from inside a callback is answered although the receive
    // thread is the one running it; the unregistration does not wait for itself.
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    std::promise<std::pair<HRESULT, HRESULT>> results;
    self.onCall(
        [&]
        {
            const HRESULT wrote = write(w, Bytes{0x42});
            results.set_value({wrote, BluetoothGATTUnregisterEvent(registration, 0)});
        });
    ASSERT_TRUE(token.notify(Bytes{1}));
    auto future = results.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(5)));
    const auto outcome = future.get();
    EXPECT_EQ(S_OK, outcome.first);
    EXPECT_EQ(S_OK, outcome.second);
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));

    ASSERT_TRUE(token.notify(Bytes{2}));
    ASSERT_TRUE(waitFor([&] { return witness.count() == 2; }));
    EXPECT_EQ(1u, self.count());
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(witnessRegistration, 0));
}

TEST_F(BluetoothGattTest, PeerThatDisappearsMidWriteFailsCleanlyAndComesBack)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    token.leaveRangeOnWrite(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kNotConnected, write(w, Bytes(140, 0x11)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(behaviour->writes().empty());

    // Out of range: every call fails at once, the handle stays.
    USHORT count = 0;
    EXPECT_EQ(kNotConnected, BluetoothGATTGetServices(device, 0, nullptr, &count, 0));
    EXPECT_EQ(kNotConnected, write(w, Bytes{1}));

    // Back in range: the next call reconnects.
    token.enterRange();
    EXPECT_EQ(S_OK, write(w, Bytes{2}));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    EXPECT_EQ((Bytes{2}), behaviour->writes()[0]);
}

// The token leaves range and comes back while the receive thread runs a
// callback, so the hang-up has not been read: the handle still takes the old
// link for ready, but the token closed it. A request meets the dead link and
// goes nowhere; it must go once more, on the new link, and succeed.

TEST_F(BluetoothGattTest, WriteFromACallbackAfterTheTokenCameBackGoesOnTheNewLink)
{
    Collector held;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(held);
    ASSERT_EQ(S_OK, subscribe());
    EXPECT_EQ(S_OK, writeFromACallbackAfterTheTokenCameBack(held, Bytes{0x42}));
    ASSERT_TRUE(waitFor([&] { return !behaviour->writes().empty(); }));
    EXPECT_EQ((std::vector<Bytes>{{0x42}}), behaviour->writes());
    EXPECT_TRUE(token.isSubscribed()) << "the new link was set up before the write";
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, RequestsAfterTheTokenCameBackGoOnTheNewLinkBeforeTheHangUpIsRead)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    BTH_LE_GATT_SERVICE access = services().at(0);
    BTH_LE_GATT_CHARACTERISTIC name = characteristics(&access).at(0);
    std::vector<std::uint64_t> storage(8);
    auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(storage.data());
    const struct
    {
        const char* name;
        std::function<HRESULT()> request;
    } rows[] = {
        {"a write", [&] { return write(w, Bytes{0x42}); }},
        {"a read",
         [&]
         {
             return BluetoothGATTGetCharacteristicValue(device, &name, sizeof(std::uint64_t) * storage.size(),
                                                        value, nullptr, 0);
         }},
    };
    Collector held;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(held);
    ASSERT_EQ(S_OK, subscribe());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(holdReceiveThread(held));
        token.leaveRange();
        token.enterRange();

        std::atomic<DWORD> requesterId{0};
        std::promise<HRESULT> done;
        auto result = done.get_future();
        std::thread requester(
            [&]
            {
                requesterId = GetCurrentThreadId();
                done.set_value(row.request());
            });
        // The request meets the dead link, then sleeps until the receive
        // thread connects anew; it must not have failed by then.
        int asleep = 0;
        EXPECT_TRUE(waitFor(
            [&]
            {
                if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    return true;
                const DWORD id = requesterId;
                asleep = id != 0 && trevalk::test::threadState(id) == 'S' ? asleep + 1 : 0;
                return asleep >= 5;
            }));
        held.hold(false);
        requester.join();
        EXPECT_EQ(S_OK, result.get());
    }
    ASSERT_TRUE(waitFor([&] { return !behaviour->writes().empty(); }));
    EXPECT_EQ((std::vector<Bytes>{{0x42}}), behaviour->writes());
    EXPECT_EQ("tvVantix", std::string(value->Data, value->Data + value->DataSize));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, WriteThatReachedTheTokenBeforeTheLinkDroppedIsNotSentAgain)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    Collector held;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(held);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_NO_FATAL_FAILURE(holdReceiveThread(held));

    // The token has the value but has not answered when it leaves; it is back
    // in range, and answering, before the receive thread reads the hang-up.
    token.setAcknowledgeWrites(false);
    auto waiting = std::async(std::launch::async, [&] { return write(w, Bytes{0x42}); });
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    token.setAcknowledgeWrites(true);
    token.leaveRange();
    token.enterRange();
    held.hold(false);
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(kNotConnected, waiting.get());

    // The token's events keep their order: a value sent again would come first.
    EXPECT_EQ(S_OK, write(w, Bytes{0x43}));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() >= 2; }));
    EXPECT_EQ((std::vector<Bytes>{{0x42}, {0x43}}), behaviour->writes());
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

// A link lost under a command is read by enumeration as disconnected once,
// whenever the handle notices it; nothing else is.

TEST_F(BluetoothGattTest, AHangUpReadAfterEnumerationSawTheTokenGoneIsNoFurtherLoss)
{
    Collector held;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(held);
    ASSERT_NO_FATAL_FAILURE(holdReceiveThread(held));
    token.leaveRange();
    EXPECT_TRUE(readsDisconnected()) << "out of range";
    token.enterRange();
    held.hold(false);
    // The receive thread reads the hang-up of the link that the scan saw go,
    // then connects anew by itself (the registration) and subscribes again.
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));
    EXPECT_EQ(Readings(3, false), readings(3)) << "the return is seen at once, and stays";
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, AWriteThatADeadLinkRefusedAndTheNextLinkTookWholeIsNoLoss)
{
    // The dead link carried the subscription: enumeration read the token out
    // of range after that link came up. Or the dead link carried nothing: the
    // receive thread set it up anew, by itself, after an earlier loss.
    const struct
    {
        const char* name;
        bool readWhileAway;
    } rows[] = {{"read out of range meanwhile", true}, {"the dead link carried nothing", false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Collector held;
        BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(held);
        if (!row.readWhileAway)
        {
            ASSERT_NO_FATAL_FAILURE(comeBackOnANewLink());
        }
        const auto whileAway = [&]
        {
            if (row.readWhileAway)
            {
                EXPECT_TRUE(readsDisconnected()) << "out of range";
            }
        };
        EXPECT_EQ(S_OK, writeFromACallbackAfterTheTokenCameBack(held, Bytes{0x42}, whileAway))
            << "the write went whole on the new link";
        EXPECT_EQ(Readings(3, false), readings(3));
        EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
    }
}

namespace
{
/// Keeps a token's socket out of sight (a peripheral that leaves removes its
/// socket before it closes its links) until back() or its end, so that the
/// socket is back however the test ends.
class SocketOutOfSight
{
public:
    explicit SocketOutOfSight(const std::string& path)
        : mPath(path), mAway(path + ".away"), mMoved(::rename(mPath.c_str(), mAway.c_str()) == 0)
    {
    }
    ~SocketOutOfSight() { back(); }
    SocketOutOfSight(const SocketOutOfSight&) = delete;
    SocketOutOfSight& operator=(const SocketOutOfSight&) = delete;

    bool moved() const { return mMoved; }
    /// Puts the socket back; whether it is back.
    bool back()
    {
        if (mMoved && ::rename(mAway.c_str(), mPath.c_str()) == 0)
            mMoved = false;
        return !mMoved;
    }

private:
    const std::string mPath;
    const std::string mAway;
    bool mMoved;
};
} // namespace

TEST_F(BluetoothGattTest, ARequestAfterEnumerationSawTheTokenGoneMakesItsLinksLossNewsAgain)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    // The token's socket is out of sight for a moment while its link stays
    // up: enumeration reads the token gone.
    SocketOutOfSight away(bus.path() + "/" + kAddress + "/att.sock");
    ASSERT_TRUE(away.moved());
    EXPECT_TRUE(readsDisconnected());
    ASSERT_TRUE(away.back());
    EXPECT_FALSE(readsDisconnected());
    // A command goes over the link that stayed up, and the link goes under it.
    ASSERT_EQ(S_OK, write(characteristic(kWriteCharacteristic), Bytes{0x42}));
    token.leaveRange();
    token.enterRange();
    // The receive thread reads the hang-up, then sets up a link anew.
    ASSERT_TRUE(waitFor([&] { return behaviour->subscriptions().size() == 2; }));
    EXPECT_EQ((Readings{true, false, false}), readings(3));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

namespace
{
/// Leaves the process no descriptor while it lives: its soft limit lowered
/// and every descriptor below it taken.
class NoDescriptorLeft
{
public:
    NoDescriptorLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &mLimit);
        rlimit lowered = mLimit;
        lowered.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            mTaken.push_back(fd);
    }
    ~NoDescriptorLeft()
    {
        for (const int fd : mTaken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &mLimit);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit mLimit{};
    std::vector<int> mTaken;
};
} // namespace

TEST_F(BluetoothGattTest, AReadingThatCannotLookFailsAndLeavesTheLossForTheNextOne)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    // A command goes over the link, and the link goes under it; the receive
    // thread sets up a link anew by itself.
    ASSERT_EQ(S_OK, write(characteristic(kWriteCharacteristic), Bytes{0x42}));
    token.leaveRange();
    token.enterRange();
    ASSERT_TRUE(waitFor([&] { return behaviour->subscriptions().size() == 2; }));

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVINFO_DATA entry{};
    entry.cbSize = sizeof entry;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &entry));
    {
        // Without a descriptor the token cannot be looked at: the reading
        // fails, as a property that cannot be read, and reports no removal.
        const NoDescriptorLeft exhausted;
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        BYTE value[4] = {};
        for (const DWORD room : {DWORD{0}, DWORD{sizeof value}})
        {
            SetLastError(0);
            EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &entry, &DEVPKEY_Device_DevNodeStatus, &type,
                                                   room == 0 ? nullptr : value, room, &size, 0))
                << "room " << room;
            EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES), GetLastError());
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ((Readings{true, false, false}), readings(3)) << "the loss, read by the next reading that looks";
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ACommandCutAcrossTwoLinksReadsDisconnectedOnce)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    Collector held;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(held);
    // A link that carried nothing before the command's first chunk.
    ASSERT_NO_FATAL_FAILURE(comeBackOnANewLink());

    ASSERT_EQ(S_OK, write(w, Bytes{0x00, 0x02, 0x00, 0xA1})) << "the first chunk";
    EXPECT_EQ(S_OK, writeFromACallbackAfterTheTokenCameBack(held, Bytes{0x01, 0xA2}))
        << "the second chunk went on the new link";
    // A token drops the first chunk of a message with its link: the answer
    // that such a command waits for is not coming, and the scan must hear so.
    EXPECT_EQ((Readings{true, false, false}), readings(3));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

namespace
{
using BleTest::LinkStepInPlace;
using trevalk::platform::ble::LinkEvent;
} // namespace

TEST_F(BluetoothGattTest, AFailureOnTheReceiveThreadIsLoggedAndGivesUpItsLinkAsLostAndTheHandleGoesOn)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    // The thread's next read fails once: memory runs out while it reads a
    // link, or a fault of ours throws for some frame. In its own loop, where
    // nothing above the thread could catch it, or in a request that a
    // callback makes, which the callback sees fail. Armed by the callback.
    static std::atomic<bool> armed, outOfMemory;
    armed = false;
    const LinkStepInPlace failingOnce(
        [](LinkEvent event)
        {
            if (event != LinkEvent::Read || !armed.exchange(false))
                return;
            if (outOfMemory)
                throw std::bad_alloc();
            throw std::logic_error("a frame that no code path expects");
        });
    const struct
    {
        const char* name;
        bool outOfMemory;
        bool callbackWrites;
        HRESULT callbackSees;
        const char* logged;
    } rows[] = {
        {"no memory in its own read", true, false, S_OK, "failed in its own work: std::bad_alloc"},
        {"no memory in the read of a callback's request", true, true, E_OUTOFMEMORY,
         "failed in a request of a callback: std::bad_alloc"},
        {"a fault in its own read", false, false, S_OK,
         "failed in its own work: a frame that no code path expects"},
        {"a fault in the read of a callback's request", false, true, E_FAIL,
         "failed in a request of a callback: a frame that no code path expects"},
    };
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        trevalk::test::EventLogRecords events;
        const std::size_t subscriptions = behaviour->subscriptions().size();
        const auto wrote = std::make_shared<std::promise<HRESULT>>();
        outOfMemory = row.outOfMemory;
        collector.onCall(
            [this, wrote, w, row]
            {
                armed = true;
                if (row.callbackWrites)
                    wrote->set_value(write(w, Bytes{0x41}));
            });
        ASSERT_TRUE(token.notify(Bytes{1}));
        if (row.callbackWrites)
        {
            auto result = wrote->get_future();
            ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
            EXPECT_EQ(row.callbackSees, result.get());
        }
        // The link it served is given up, a lost link that carried the
        // subscription; the thread connects anew by itself and subscribes again.
        ASSERT_TRUE(waitFor([&] { return behaviour->subscriptions().size() == subscriptions + 1; }));
        collector.onCall(nullptr);
        EXPECT_FALSE(armed) << "the step ran";
        const std::vector<trevalk::test::EventLogRecords::Record> logged = events.records();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ("trevalk.ble", logged[0].identity);
        EXPECT_EQ(LOG_ERR, logged[0].priority);
        EXPECT_EQ(std::string("the receive thread of device ") + kAddress + " " + row.logged +
                      "; its link is given up",
                  logged[0].text);
        EXPECT_EQ((Readings{true, false, false}), readings(3));
        EXPECT_EQ(S_OK, write(w, Bytes{0x42})) << "the handle goes on";
    }
    ASSERT_TRUE(token.notify(Bytes{2}));
    ASSERT_TRUE(waitFor([&] { return collector.count() == sizeof rows / sizeof rows[0] + 1; }));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

namespace
{
/// The link events that a test watches, while it lives: whether a link was
/// given up, and a request made outside a callback that is held after its
/// send, before the handle notes it, until let go (5 s at most).
class WatchedLink
{
public:
    WatchedLink() : mStep(&WatchedLink::step)
    {
        givenUp = false;
        holdNext = false;
        holding = false;
        letGo = false;
    }
    ~WatchedLink() { letGo = true; }
    WatchedLink(const WatchedLink&) = delete;
    WatchedLink& operator=(const WatchedLink&) = delete;

    void holdNextSender() { holdNext = true; }
    bool senderHeld() const { return holding; }
    void releaseSender() { letGo = true; }
    bool linkGivenUp() const { return givenUp; }

private:
    static void step(LinkEvent event)
    {
        if (event == LinkEvent::LinkGivenUp)
            givenUp = true;
        if (event != LinkEvent::RequestSent || !holdNext.exchange(false))
            return;
        holding = true;
        BleTest::waitFor([] { return letGo.load(); });
        holding = false;
    }

    static std::atomic<bool> givenUp, holdNext, holding, letGo;
    const LinkStepInPlace mStep;
};

std::atomic<bool> WatchedLink::givenUp, WatchedLink::holdNext, WatchedLink::holding, WatchedLink::letGo;

/// Has the token leave range right after it answered the next write.
struct LeavingAfterTheAnswer : BleTest::RecordingBehaviour
{
    std::atomic<bool> leave{false};
    void onWrite(TokenPeripheral& peripheral, const Bytes& value) override
    {
        BleTest::RecordingBehaviour::onWrite(peripheral, value);
        if (leave.exchange(false))
            peripheral.leaveRange();
    }
};
} // namespace

TEST_F(BluetoothGattTest, ARequestWhoseLinkWasGivenUpBeforeItWasNotedRecordsTheLoss)
{
    // The token answers the write and leaves range at once; the writer is held
    // after its send until the receive thread has read the answer and the
    // hang-up and given the link up.
    const auto leaving = std::make_shared<LeavingAfterTheAnswer>();
    token.setBehaviour(leaving);
    static std::atomic<bool> holding, givenUp;
    holding = false;
    givenUp = false;
    const LinkStepInPlace holdingTheWriter(
        [](LinkEvent event)
        {
            if (event == LinkEvent::LinkGivenUp)
                givenUp = true;
            if (event != LinkEvent::RequestSent || !holding.exchange(false))
                return;
            BleTest::waitFor([] { return givenUp.load(); });
        });
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    ASSERT_NO_FATAL_FAILURE(comeBackOnANewLink());

    givenUp = false;
    leaving->leave = true;
    holding = true;
    EXPECT_EQ(S_OK, write(w, Bytes{0x42})) << "the answer came before the link went";
    EXPECT_TRUE(givenUp) << "the writer was held until the link was given up";
    token.enterRange();
    EXPECT_EQ((Readings{true, false, false}), readings(3));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ALossThatAReadingTookIsNotRecordedAgainByTheRequestNotedLate)
{
    // The link carried the subscription. A write goes out on it, the token
    // answers and leaves; the receive thread reads the answer and the
    // hang-up and records the loss, and a reading takes it, all before the
    // writer notes its request.
    const auto leaving = std::make_shared<LeavingAfterTheAnswer>();
    token.setBehaviour(leaving);
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    WatchedLink link;
    link.holdNextSender();
    leaving->leave = true;
    auto wrote = std::async(std::launch::async, [&] { return write(w, Bytes{0x42}); });
    ASSERT_TRUE(waitFor([&] { return link.linkGivenUp(); }));
    EXPECT_TRUE(link.senderHeld()) << "the writer had not noted its request yet";
    token.enterRange();
    EXPECT_TRUE(readsDisconnected()) << "the loss, read once";
    link.releaseSender();
    ASSERT_EQ(std::future_status::ready, wrote.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(S_OK, wrote.get()) << "the answer came before the link went";

    EXPECT_EQ(Readings(3, false), readings(3)) << "the loss is not read a second time";
    EXPECT_EQ(S_OK, write(w, Bytes{0x43})) << "a command on the new link";
    EXPECT_EQ(Readings(3, false), readings(3));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ARequestSentBeforeEnumerationSawTheTokenGoneAndNotedAfterIsCoveredByThatReading)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listenSubscribedAndConnected(collector);
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    // A write goes out on the link and is held before it is noted; meanwhile
    // enumeration reads the token gone (its socket out of sight, its link
    // up): that reading comes after the write went, and covers its command.
    WatchedLink link;
    link.holdNextSender();
    auto wrote = std::async(std::launch::async, [&] { return write(w, Bytes{0x42}); });
    ASSERT_TRUE(waitFor([&] { return link.senderHeld(); }));
    {
        SocketOutOfSight away(bus.path() + "/" + kAddress + "/att.sock");
        ASSERT_TRUE(away.moved());
        EXPECT_TRUE(readsDisconnected());
    }
    link.releaseSender();
    ASSERT_EQ(std::future_status::ready, wrote.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(S_OK, wrote.get());
    // The link goes, and the receive thread sets up a new one by itself.
    token.leaveRange();
    token.enterRange();
    ASSERT_TRUE(waitFor([&] { return behaviour->subscriptions().size() == 2; }));
    EXPECT_EQ(Readings(3, false), readings(3)) << "the loss was read with the token gone";
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ReceiveThreadReconnectsAndResubscribesWhileListening)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(collector);
    ASSERT_EQ(S_OK, subscribe());
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));

    token.leaveRange();
    EXPECT_FALSE(token.isSubscribed());
    token.enterRange();
    // Nothing is called on the handle: the receive thread comes back by itself
    // and writes the configuration again, since the token forgot it.
    ASSERT_TRUE(waitFor([&] { return token.isSubscribed(); }));
    ASSERT_TRUE(waitFor([&] { return behaviour->subscriptions().size() == 2; }));
    EXPECT_EQ((std::vector<bool>{true, true}), behaviour->subscriptions());
    ASSERT_TRUE(token.notify(Bytes{9}));
    ASSERT_TRUE(waitFor([&] { return collector.count() == 1; }));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));
}

TEST_F(BluetoothGattTest, ClosingTheHandleEndsAWaitingCallAndInvalidatesIt)
{
    const BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    token.setAcknowledgeWrites(false);
    auto waiting = std::async(std::launch::async, [&] { return write(w, Bytes{1}); });
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    ASSERT_TRUE(CloseHandle(device));
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(FAILED(waiting.get()));

    USHORT count = 0;
    EXPECT_EQ(E_HANDLE, BluetoothGATTGetServices(device, 0, nullptr, &count, 0));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    device = INVALID_HANDLE_VALUE;
}

// Each call on a device handle looks at the handle before its arguments:
// E_HANDLE for anything that is not an open device, even with arguments that
// are not valid; on the device, E_INVALIDARG for those, and nothing goes to
// the peripheral.
TEST_F(BluetoothGattTest, EveryCallChecksTheHandleBeforeItsArguments)
{
    BTH_LE_GATT_CHARACTERISTIC characteristic{};
    BTH_LE_GATT_DESCRIPTOR descriptor{};
    BTH_LE_GATT_SERVICE serviceList[2]{};
    BTH_LE_GATT_CHARACTERISTIC_VALUE characteristicValue{};
    BTH_LE_GATT_DESCRIPTOR_VALUE descriptorValue{};
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
    registration.NumCharacteristics = 1;
    registration.Characteristics[0] = characteristic;
    BLUETOOTH_GATT_EVENT_HANDLE eventHandle = nullptr;
    USHORT count = 0;
    const struct
    {
        const char* name;
        std::function<HRESULT(HANDLE)> call;
    } rows[] = {
        {"services: a count without a buffer",
         [&](HANDLE h) { return BluetoothGATTGetServices(h, 2, nullptr, &count, 0); }},
        {"services: nowhere for the count",
         [&](HANDLE h) { return BluetoothGATTGetServices(h, 2, serviceList, nullptr, 0); }},
        {"characteristics: a buffer without a count", [&](HANDLE h)
         { return BluetoothGATTGetCharacteristics(h, nullptr, 0, &characteristic, &count, 0); }},
        {"descriptors: no characteristic",
         [&](HANDLE h) { return BluetoothGATTGetDescriptors(h, nullptr, 0, nullptr, &count, 0); }},
        {"descriptors: a count without a buffer",
         [&](HANDLE h) { return BluetoothGATTGetDescriptors(h, &characteristic, 1, nullptr, &count, 0); }},
        {"characteristic value: no characteristic",
         [&](HANDLE h) { return BluetoothGATTGetCharacteristicValue(h, nullptr, 0, nullptr, &count, 0); }},
        {"characteristic value: a size without a buffer", [&](HANDLE h)
         { return BluetoothGATTGetCharacteristicValue(h, &characteristic, 8, nullptr, &count, 0); }},
        {"characteristic value: nowhere for the size", [&](HANDLE h)
         { return BluetoothGATTGetCharacteristicValue(h, &characteristic, 0, nullptr, nullptr, 0); }},
        {"descriptor value: no descriptor",
         [&](HANDLE h) { return BluetoothGATTGetDescriptorValue(h, nullptr, 0, nullptr, &count, 0); }},
        {"descriptor value: a buffer without a size", [&](HANDLE h)
         { return BluetoothGATTGetDescriptorValue(h, &descriptor, 0, &descriptorValue, &count, 0); }},
        {"set descriptor value: no value",
         [&](HANDLE h) { return BluetoothGATTSetDescriptorValue(h, &descriptor, nullptr, 0); }},
        {"set descriptor value: no descriptor",
         [&](HANDLE h) { return BluetoothGATTSetDescriptorValue(h, nullptr, &descriptorValue, 0); }},
        {"set characteristic value: no value",
         [&](HANDLE h) { return BluetoothGATTSetCharacteristicValue(h, &characteristic, nullptr, 0, 0); }},
        {"set characteristic value: no characteristic", [&](HANDLE h)
         { return BluetoothGATTSetCharacteristicValue(h, nullptr, &characteristicValue, 0, 0); }},
        {"begin reliable write: nowhere for the context",
         [&](HANDLE h) { return BluetoothGATTBeginReliableWrite(h, nullptr, 0); }},
        {"end reliable write: a context that was never begun",
         [&](HANDLE h) { return BluetoothGATTEndReliableWrite(h, 12345, 0); }},
        {"register: no callback",
         [&](HANDLE h)
         {
             return BluetoothGATTRegisterEvent(h, CharacteristicValueChangedEvent, &registration, nullptr,
                                               nullptr, &eventHandle, 0);
         }},
        {"register: nowhere for the registration",
         [&](HANDLE h)
         {
             return BluetoothGATTRegisterEvent(h, CharacteristicValueChangedEvent, &registration,
                                               Collector::callback, nullptr, nullptr, 0);
         }},
    };

    HANDLE closed = openDevice(kAddress);
    ASSERT_NE(INVALID_HANDLE_VALUE, closed);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        for (HANDLE notADevice : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, closed, event})
            EXPECT_EQ(E_HANDLE, row.call(notADevice));
        EXPECT_EQ(E_INVALIDARG, row.call(device));
    }
    EXPECT_EQ(nullptr, eventHandle);
    EXPECT_TRUE(behaviour->writes().empty());
    CloseHandle(event);
}

TEST_F(BluetoothGattTest, RegistrationsAndReliableWritesHaveTheirOwnRelease)
{
    Collector collector;
    BLUETOOTH_GATT_EVENT_HANDLE registration = listen(collector);
    EXPECT_FALSE(CloseHandle(registration));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(registration, 0));

    BTH_LE_GATT_RELIABLE_WRITE_CONTEXT context = 0;
    ASSERT_EQ(S_OK, BluetoothGATTBeginReliableWrite(device, &context, 0));
    EXPECT_NE(0u, context);
    EXPECT_EQ(S_OK, BluetoothGATTEndReliableWrite(device, context, 0));
    EXPECT_EQ(E_INVALIDARG, BluetoothGATTEndReliableWrite(device, context, 0));

    // Queued writes are not part of the bus.
    BTH_LE_GATT_CHARACTERISTIC w = characteristic(kWriteCharacteristic);
    BTH_LE_GATT_CHARACTERISTIC_VALUE value{};
    value.DataSize = 1;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
              BluetoothGATTSetCharacteristicValue(device, &w, &value, 5, 0));
}

TEST_F(BluetoothGattTest, AnOpenThatTheHandleTableRefusesLeavesNoThreadAndNoLink)
{
    // The fixture's handle goes first, once the token has taken its link: a
    // connection that the token took only after the close would start a
    // thread of the token's while the threads are counted.
    ASSERT_TRUE(waitFor([&] { return token.connectionCount() == 1; })) << "the fixture's link is not set up";
    ASSERT_TRUE(CloseHandle(device));
    device = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(waitFor([&] { return token.connectionCount() == 0; }));
    {
        const trevalk::test::StepInPlace<trevalk::platform::HandleInsertStep,
                                         &trevalk::platform::setHandleInsertStep>
            tableCannotGrow([] { throw std::bad_alloc(); });
        const std::size_t threads = threadCount();
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, openDevice(kAddress)) << "the handle table cannot grow";
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
        EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; })) << "a thread outlived the failed open";
    }
    // A handle that opens uses its link and lets it go when it closes; then
    // the token has no link left, and no receive thread set one up.
    const HANDLE opened = openDevice(kAddress);
    ASSERT_NE(INVALID_HANDLE_VALUE, opened);
    USHORT count = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), BluetoothGATTGetServices(opened, 0, nullptr, &count, 0));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(waitFor([&] { return token.connectionCount() == 0; })) << "a link outlived the failed open";
}

TEST_F(BluetoothGattTest, OpenRules)
{
    const std::string service = "#{A63928C5-F337-4181-9412-09B8A6D8826F}";
    const struct
    {
        const char* name;
        std::string path;
        DWORD disposition;
        /// 0: the path opens, on the token's service.
        DWORD error;
    } rows[] = {
        {"a device that is not on the bus", BleTest::tokenServicePath("A1A2A3A4A5A6"), OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        // The address goes into a path: nothing but twelve hex digits is taken.
        {"an address that climbs out of the bus", BleTest::tokenServicePath("../../../etc"), OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"eleven digits", BleTest::tokenServicePath("D0B5C2A01F3"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"thirteen digits", BleTest::tokenServicePath("D0B5C2A01F3EE"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"eleven digits and a slash", BleTest::tokenServicePath("D0B5C2A01F3/"), OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"a disposition other than open-existing", BleTest::tokenServicePath(kAddress), OPEN_ALWAYS,
         ERROR_INVALID_PARAMETER},
        // The form that enumeration hands out: the device folder and the service.
        {"the enumerated form", bus.path() + "/" + kAddress + service, OPEN_EXISTING, 0},
        {"the enumerated form with a cut service", bus.path() + "/" + kAddress + "#{A63928C5-F337-4181-9412}",
         OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"the enumerated form without an address", bus.path() + "/notanaddress" + service, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"the enumerated form of a device not on the bus", bus.path() + "/A1A2A3A4A5A6" + service,
         OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        // Device paths are matched without regard to case.
        {"the device path in lower case",
         "\\\\?\\bthledevice#{A63928C5-F337-4181-9412-09B8A6D8826F}_dev_d0b5c2a01f3e", OPEN_EXISTING, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetLastError(0);
        HANDLE opened = CreateFileA(row.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    row.disposition, 0, nullptr);
        if (row.error != 0)
        {
            EXPECT_EQ(INVALID_HANDLE_VALUE, opened) << row.path;
            EXPECT_EQ(row.error, GetLastError());
            continue;
        }
        ASSERT_NE(INVALID_HANDLE_VALUE, opened) << row.path;
        USHORT services = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                  BluetoothGATTGetServices(opened, 0, nullptr, &services, 0));
        USHORT characteristics = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                  BluetoothGATTGetCharacteristics(opened, nullptr, 0, nullptr, &characteristics, 0));
        EXPECT_EQ(2, characteristics) << "the service the path names";
        EXPECT_TRUE(CloseHandle(opened));
    }
}

namespace
{
class FolderWithoutListener : public ::testing::TestWithParam<bool>
{
};
} // namespace

TEST_P(FolderWithoutListener, CallsFailCleanly)
{
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    const std::string folder = bus.path() + "/A0A1A2A3A4A5";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    if (GetParam())
    {
        // A socket file left behind by a peripheral that ended: nobody listens.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/att.sock", folder.c_str());
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ::close(fd);
    }

    HANDLE device = openDevice("A0A1A2A3A4A5");
    ASSERT_NE(INVALID_HANDLE_VALUE, device) << "a paired device opens while out of range";
    const auto start = std::chrono::steady_clock::now();
    USHORT count = 0;
    EXPECT_EQ(kNotConnected, BluetoothGATTGetServices(device, 0, nullptr, &count, 0));
    BTH_LE_GATT_CHARACTERISTIC c{};
    c.CharacteristicValueHandle = 6;
    BTH_LE_GATT_CHARACTERISTIC_VALUE value{};
    value.DataSize = 1;
    EXPECT_EQ(kNotConnected, BluetoothGATTSetCharacteristicValue(device, &c, &value, 0, 0));
    EXPECT_EQ(kNotConnected, BluetoothGATTGetCharacteristicValue(device, &c, 0, nullptr, &count, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Registering is local and works; the receive thread then keeps retrying.
    Collector collector;
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
    registration.NumCharacteristics = 1;
    registration.Characteristics[0] = c;
    BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, BluetoothGATTRegisterEvent(device, CharacteristicValueChangedEvent, &registration,
                                               &Collector::callback, &collector, &handle, 0));
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(handle, 0));
    EXPECT_TRUE(CloseHandle(device));
}

INSTANTIATE_TEST_SUITE_P(NoSocketOrStaleSocket, FolderWithoutListener, ::testing::Bool());
