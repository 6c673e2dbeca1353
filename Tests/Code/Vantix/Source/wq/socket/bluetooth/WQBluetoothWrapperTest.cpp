// The GATT wrapper over the BLE stand-in and the in-process token simulator.
#include "BleTestSupport.h"

#include "wq/socket/bluetooth/WQBluetoothWrapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using BleTest::Bytes;
using BleTest::waitFor;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using trevalk::Simulator::TokenPeripheral;
using trevalk::Smartcard::Vantix::Bluetooth::bytesToHex;
using trevalk::Smartcard::Vantix::Bluetooth::uuidToString;
using trevalk::Smartcard::Vantix::Bluetooth::WQBluetoothWrapper;

namespace
{
const char kAddress[] = "D0B5C2A01F3E";

// Builds a 16-bit UUID; the UuidText test shows uuidToString printing such a value as uppercase
// hex with no leading zeros, so 0x0001 becomes "1".
BTH_LE_UUID shortUuid(USHORT value)
{
    BTH_LE_UUID uuid{};
    uuid.IsShortUuid = TRUE;
    uuid.Value.ShortUuid = value;
    return uuid;
}

// The value-initialised struct leaves IsShortUuid zero, so the UUID counts as a long one and
// uuidToString prints the braced GUID form.
BTH_LE_UUID longUuid(const GUID& guid)
{
    BTH_LE_UUID uuid{};
    uuid.Value.LongUuid = guid;
    return uuid;
}

/// Records the listener's calls, thread-safely.
struct Heard
{
    std::mutex lock;
    std::vector<Bytes> values;
    std::vector<USHORT> handles;
    void operator()(BTH_LE_GATT_CHARACTERISTIC c, const Bytes& value)
    {
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(value);
        handles.push_back(c.AttributeHandle);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return values.size();
    }
};

// Members are built in declaration order, so the bus directory exists before the environment and
// the token use bus.path(). Members are destroyed in reverse, so the wrapper goes before the token
// and the bus.
class WQBluetoothWrapperTest : public ::testing::Test
{
protected:
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment{bus.path()};
    std::shared_ptr<BleTest::RecordingBehaviour> behaviour = std::make_shared<BleTest::RecordingBehaviour>();
    TokenPeripheral token{bus.path(), kAddress, "tvVantix"};
    WQBluetoothWrapper wrapper;

    BTH_LE_GATT_SERVICE tokenService{};
    BTH_LE_GATT_CHARACTERISTIC writeCharacteristic{};
    BTH_LE_GATT_CHARACTERISTIC notifyCharacteristic{};
    std::vector<BTH_LE_GATT_DESCRIPTOR> notifyDescriptors;

    // The recording behaviour is installed before the token starts. SetUp then takes the second
    // service as the token's own, since the first one holds the device name characteristic. In
    // that service characteristic 0 is the write one and 1 the notify one. The non-empty check
    // keeps notifyDescriptors[0] valid for subscribe().
    void SetUp() override
    {
        token.setBehaviour(behaviour);
        token.start();
        ASSERT_TRUE(wrapper.open(BleTest::tokenServicePath(kAddress)));
        std::vector<BTH_LE_GATT_SERVICE> services;
        ASSERT_TRUE(wrapper.getServices(services));
        ASSERT_EQ(2u, services.size());
        tokenService = services[1];
        std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
        ASSERT_TRUE(wrapper.getCharacteristics(tokenService, characteristics));
        ASSERT_EQ(2u, characteristics.size());
        writeCharacteristic = characteristics[0];
        notifyCharacteristic = characteristics[1];
        ASSERT_TRUE(wrapper.getDescriptors(notifyCharacteristic, notifyDescriptors));
        ASSERT_FALSE(notifyDescriptors.empty());
    }

    // Writes the client configuration descriptor with the notification bit set, then polls until
    // the token reports the subscription, since the token may record it after the write call has
    // returned.
    bool subscribe()
    {
        BTH_LE_GATT_DESCRIPTOR_VALUE value{};
        value.DescriptorType = ClientCharacteristicConfiguration;
        value.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
        return wrapper.setDescriptorValue(notifyDescriptors[0], value) &&
               waitFor([&] { return token.isSubscribed(); });
    }
};
} // namespace

TEST_F(WQBluetoothWrapperTest, ListsTheTokenTable)
{
    EXPECT_EQ("{A63928C5-F337-4181-9412-09B8A6D8826F}", uuidToString(tokenService.ServiceUuid));
    EXPECT_EQ("{563E2883-5C3A-41DA-8E02-15640AE703E6}", uuidToString(writeCharacteristic.CharacteristicUuid));
    EXPECT_EQ("{5609A734-12C2-49E9-9EDD-6EBA3FDEDC92}",
              uuidToString(notifyCharacteristic.CharacteristicUuid));
    EXPECT_TRUE(writeCharacteristic.IsWritable);
    EXPECT_TRUE(notifyCharacteristic.IsNotifiable);
    // Two descriptors are listed for the notify characteristic, and the first is the 0x2902 client
    // configuration that subscribe() writes.
    ASSERT_EQ(2u, notifyDescriptors.size());
    EXPECT_EQ("2902", uuidToString(notifyDescriptors[0].DescriptorUuid));

    // The write characteristic has no descriptors: the first call reports
    // "not found", which the wrapper takes as a failure.
    std::vector<BTH_LE_GATT_DESCRIPTOR> none;
    EXPECT_FALSE(wrapper.getDescriptors(writeCharacteristic, none));
    EXPECT_TRUE(none.empty());
}

// The configuration descriptor reads 00 00 before subscribing and 01 00 after, with the
// notification bit in the low byte. The first characteristic of the first service returns the name
// given to TokenPeripheral.
TEST_F(WQBluetoothWrapperTest, ReadsValuesAndSubscribes)
{
    Bytes value;
    ASSERT_TRUE(wrapper.getDescriptorValue(notifyDescriptors[0], value));
    EXPECT_EQ((Bytes{0x00, 0x00}), value);
    ASSERT_TRUE(subscribe());
    ASSERT_TRUE(wrapper.getDescriptorValue(notifyDescriptors[0], value));
    EXPECT_EQ((Bytes{0x01, 0x00}), value);

    std::vector<BTH_LE_GATT_SERVICE> services;
    ASSERT_TRUE(wrapper.getServices(services));
    std::vector<BTH_LE_GATT_CHARACTERISTIC> access;
    ASSERT_TRUE(wrapper.getCharacteristics(services[0], access));
    ASSERT_TRUE(wrapper.readCharacteristic(access.at(0), value));
    EXPECT_EQ("tvVantix", std::string(value.begin(), value.end()));

    // Reading the write characteristic fails and prints exactly one line on stderr.
    CaptureStderr();
    EXPECT_FALSE(wrapper.readCharacteristic(writeCharacteristic, value));
    EXPECT_EQ("Can't read value from characteristic\n", GetCapturedStderr());
}

namespace
{
/// Lengthens the device name once it has been read the first time, so that the
/// wrapper's size query and its read see different values.
class GrowingName : public trevalk::Simulator::AttServer::Listener
{
public:
    trevalk::Simulator::AttServer* server = nullptr;
    std::uint16_t nameHandle = 0;
    std::atomic<int> reads{0};
    void onRead(trevalk::Simulator::AttServer::ConnectionId, std::uint16_t handle) override
    {
        if (handle == nameHandle && reads++ == 0)
            server->setValue(handle, Bytes(40, 'n'));
    }
};
} // namespace

// Per GrowingName's comment, the wrapper asks for the value's size and then reads it. The first
// call sees the short name, the second sees 40 bytes, and the mismatch makes readCharacteristic
// fail. The 0xEE byte shows that value is left as it was.
TEST(WQBluetoothWrapperReadTest, ValueThatGrowsBetweenTheTwoCallsIsNotTaken)
{
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    trevalk::Simulator::TokenGatt::Layout layout{};
    trevalk::Simulator::AttServer server(trevalk::Simulator::TokenGatt::build("short", layout), bus.path(),
                                         kAddress, "short");
    GrowingName growing;
    growing.server = &server;
    // build fills layout with the handles it assigned, which gives the device name's value handle.
    growing.nameHandle = layout.deviceNameValue;
    server.setListener(&growing);
    server.enterRange();

    WQBluetoothWrapper wrapper;
    ASSERT_TRUE(wrapper.open(BleTest::tokenServicePath(kAddress)));
    std::vector<BTH_LE_GATT_SERVICE> services;
    ASSERT_TRUE(wrapper.getServices(services));
    std::vector<BTH_LE_GATT_CHARACTERISTIC> access;
    ASSERT_TRUE(wrapper.getCharacteristics(services.at(0), access));

    Bytes value{0xEE};
    CaptureStderr();
    EXPECT_FALSE(wrapper.readCharacteristic(access.at(0), value));
    EXPECT_EQ("Can't read value from characteristic\n", GetCapturedStderr());
    // The server reports a read after it has answered it.
    EXPECT_TRUE(BleTest::waitFor([&] { return growing.reads.load() == 2; }));
    EXPECT_EQ((Bytes{0xEE}), value) << "nothing is copied from a call that did not succeed";

    // Asked again, the sizes agree.
    ASSERT_TRUE(wrapper.readCharacteristic(access.at(0), value));
    EXPECT_EQ(Bytes(40, 'n'), value);
    wrapper.close();
    server.leaveRange();
}

// The bytes run from 255 down to 116, so a reordered or dropped byte shows. The behaviour records
// exactly one write holding all 140 bytes.
TEST_F(WQBluetoothWrapperTest, WritesOneValueOf140Bytes)
{
    Bytes chunk(140);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(255 - i);
    ASSERT_TRUE(wrapper.writeCharacteristic(writeCharacteristic, chunk));
    ASSERT_TRUE(waitFor([&] { return behaviour->writes().size() == 1; }));
    EXPECT_EQ(chunk, behaviour->writes()[0]);
}

// leaveRangeOnWrite makes the token drop out of range when it is written to. Both writes then
// fail, each printing one line. The wrapper stays open, and a write after enterRange succeeds
// again.
TEST_F(WQBluetoothWrapperTest, WriteToAPeerThatLeftFails)
{
    token.leaveRangeOnWrite(1);
    CaptureStderr();
    EXPECT_FALSE(wrapper.writeCharacteristic(writeCharacteristic, Bytes(140, 1)));
    EXPECT_FALSE(wrapper.writeCharacteristic(writeCharacteristic, Bytes(140, 2)));
    EXPECT_EQ("Can't write value to characteristic\nCan't write value to characteristic\n",
              GetCapturedStderr());
    EXPECT_TRUE(wrapper.isOpen()) << "the handle outlives the link";
    token.enterRange();
    EXPECT_TRUE(wrapper.writeCharacteristic(writeCharacteristic, Bytes(140, 3)));
}

// Each lambda holds its own shared_ptr copy, so Heard stays alive as long as the wrapper keeps the
// callback. The empty notification is accepted by the token but raises no call, so the count of 1
// covers only the seven-byte value. The characteristic passed to the listener carries the notify
// characteristic's handle.
TEST_F(WQBluetoothWrapperTest, NotificationsReachTheListener)
{
    auto heard = std::make_shared<Heard>();
    ASSERT_TRUE(wrapper.registerEvent(
        notifyCharacteristic, [heard](BTH_LE_GATT_CHARACTERISTIC c, const Bytes& v) { (*heard)(c, v); }));
    ASSERT_TRUE(subscribe());
    // An empty value calls no listener.
    ASSERT_TRUE(token.notify({}));
    ASSERT_TRUE(token.notify({0x00, 0x04, 0x00, 0x30, 0x00, 0x00, 0xDE}));
    ASSERT_TRUE(waitFor([&] { return heard->count() == 1; }));
    std::lock_guard<std::mutex> guard(heard->lock);
    EXPECT_EQ((Bytes{0x00, 0x04, 0x00, 0x30, 0x00, 0x00, 0xDE}), heard->values[0]);
    EXPECT_EQ(notifyCharacteristic.AttributeHandle, heard->handles[0]);
}

// The second registration on the same characteristic replaces the first, so all notifications go
// to second and first hears none. Unregistering works once. A second unregister, and one for a
// characteristic never registered, both fail with the same stderr line.
TEST_F(WQBluetoothWrapperTest, RegisteringAgainReplacesTheListener)
{
    auto first = std::make_shared<Heard>();
    auto second = std::make_shared<Heard>();
    ASSERT_TRUE(wrapper.registerEvent(
        notifyCharacteristic, [first](BTH_LE_GATT_CHARACTERISTIC c, const Bytes& v) { (*first)(c, v); }));
    ASSERT_TRUE(wrapper.registerEvent(
        notifyCharacteristic, [second](BTH_LE_GATT_CHARACTERISTIC c, const Bytes& v) { (*second)(c, v); }));
    ASSERT_TRUE(subscribe());
    ASSERT_TRUE(token.notify({0x01}));
    ASSERT_TRUE(token.notify({0x02}));
    ASSERT_TRUE(waitFor([&] { return second->count() == 2; }));
    EXPECT_EQ(0u, first->count());

    ASSERT_TRUE(wrapper.unregisterEvent(notifyCharacteristic));
    CaptureStderr();
    EXPECT_FALSE(wrapper.unregisterEvent(notifyCharacteristic));
    EXPECT_FALSE(wrapper.unregisterEvent(writeCharacteristic));
    EXPECT_EQ("Event for characteristic not found!\nEvent for characteristic not found!\n",
              GetCapturedStderr());
}

// Close unregisters the one listener without printing anything. A second close returns false.
// Opening an address that no simulated token serves fails and leaves the wrapper closed.
TEST_F(WQBluetoothWrapperTest, CloseUnregistersAndReportsOnlyOnce)
{
    auto heard = std::make_shared<Heard>();
    ASSERT_TRUE(wrapper.registerEvent(
        notifyCharacteristic, [heard](BTH_LE_GATT_CHARACTERISTIC c, const Bytes& v) { (*heard)(c, v); }));
    CaptureStderr();
    EXPECT_TRUE(wrapper.close());
    EXPECT_EQ("", GetCapturedStderr()) << "every registration was there to unregister";
    EXPECT_FALSE(wrapper.isOpen());
    EXPECT_FALSE(wrapper.close());
    EXPECT_FALSE(wrapper.open(BleTest::tokenServicePath("A1A2A3A4A5A6")));
    EXPECT_FALSE(wrapper.isOpen());
}

TEST(WQBluetoothWrapperTextTest, UuidText)
{
    const GUID service = {0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
    EXPECT_EQ("2902", uuidToString(shortUuid(0x2902)));
    EXPECT_EQ("1", uuidToString(shortUuid(0x0001)));
    EXPECT_EQ("2A00", uuidToString(shortUuid(0x2A00)));
    EXPECT_EQ("{A63928C5-F337-4181-9412-09B8A6D8826F}", uuidToString(longUuid(service)));
}

// Each byte is written as two lowercase hex digits and a space. Output stops after 256 bytes, 768
// characters, and then adds "... N bytes". For 40004 bytes that is 768 + 15 = 783 characters,
// ending in "ab ab " plus the 15-character suffix, so no 0xCD byte appears.
TEST(WQBluetoothWrapperTextTest, WritesHex)
{
    EXPECT_EQ("30 00 00 de ", bytesToHex({0x30, 0x00, 0x00, 0xDE}));
    EXPECT_EQ("", bytesToHex({}));

    std::vector<std::uint8_t> bytes(256, 0xAB);
    EXPECT_EQ(256u * 3, bytesToHex(bytes).size()) << "256 bytes are written whole";
    bytes.resize(40004, 0xCD);
    const std::string text = bytesToHex(bytes);
    EXPECT_EQ(256u * 3 + std::string("... 40004 bytes").size(), text.size());
    EXPECT_EQ("ab ab ... 40004 bytes", text.substr(text.size() - 21));
    EXPECT_EQ(std::string::npos, text.find("cd"));
}

// A folder for the address exists under the bus but nothing serves it. Open still succeeds, while
// getServices fails and leaves the vector empty.
TEST(WQBluetoothWrapperOpenTest, FolderWithoutListenerOpensButListsNothing)
{
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    ASSERT_EQ(0, ::mkdir((bus.path() + "/A0A1A2A3A4A5").c_str(), 0700));
    WQBluetoothWrapper wrapper;
    ASSERT_TRUE(wrapper.open(BleTest::tokenServicePath("A0A1A2A3A4A5")));
    std::vector<BTH_LE_GATT_SERVICE> services;
    EXPECT_FALSE(wrapper.getServices(services));
    EXPECT_TRUE(services.empty());
    EXPECT_TRUE(wrapper.close());
}
