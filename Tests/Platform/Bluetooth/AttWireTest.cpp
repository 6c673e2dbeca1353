// The central's ATT traffic, checked byte for byte against a scripted peripheral.
#include "BleTestSupport.h"
#include "ScriptedPeripheral.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using BleTest::Bytes;
using BleTest::ScriptedPeripheral;
using BleTest::operator+;

namespace
{
// Names both the scripted peripheral's folder under the bus and the device path that open()
// builds.
const char kAddress[] = "C0C1C2C3C4C5";

// The 128-bit service UUID A63928C5-F337-4181-9412-09B8A6D8826F, little-endian.
const Bytes kServiceLe = {0x6F, 0x82, 0xD8, 0xA6, 0xB8, 0x09, 0x12, 0x94,
                          0x81, 0x41, 0x37, 0xF3, 0xC5, 0x28, 0x39, 0xA6};

// Members are built in declaration order, so bus exists before environment and peer take its path;
// the 2000 passed to the environment is the ATT time-out in milliseconds.
class AttWireTest : public ::testing::Test
{
protected:
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment{bus.path(), 2000};
    ScriptedPeripheral peer{bus.path() + "/" + kAddress};

    // OPEN_EXISTING is the only disposition the platform accepts; callers compare the result with
    // INVALID_HANDLE_VALUE.
    HANDLE open()
    {
        return CreateFileA(BleTest::tokenServicePath(kAddress).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    static HRESULT write(HANDLE device, BTH_LE_GATT_CHARACTERISTIC c, const Bytes& bytes)
    {
        // 40 words give 320 eight-byte-aligned bytes, enough for the value header plus the largest
        // value these tests write (21 bytes).
        std::vector<std::uint64_t> storage(40);
        auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(storage.data());
        value->DataSize = static_cast<ULONG>(bytes.size());
        std::memcpy(value->Data, bytes.data(), bytes.size());
        return BluetoothGATTSetCharacteristicValue(device, &c, value, 0, 0);
    }

    // Shared by the test thread, which reads through get, and the receive thread, which appends in
    // collect; lock guards values only.
    struct Seen
    {
        std::mutex lock;
        std::vector<Bytes> values;
        /// Called on the receive thread with each value as recorded.
        std::function<void(const Bytes&)> then;
        // Returns a copy, so the caller can inspect it while the receive thread keeps appending.
        std::vector<Bytes> get()
        {
            std::lock_guard<std::mutex> guard(lock);
            return values;
        }
    };

    /// Plays the script with a handle that subscribes (see subscribe) and
    /// returns what the callback got once it got count values.
    std::vector<Bytes> notificationsSeen(std::size_t count)
    {
        // Started before open, because the link that open sets up begins with the MTU exchange
        // that every script expects first.
        peer.start();
        HANDLE device = open();
        EXPECT_NE(INVALID_HANDLE_VALUE, device);
        Seen seen;
        BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
        subscribe(device, seen, handle);
        // Each problem that finish reports becomes a non-fatal failure, so the wait for the values
        // below still runs.
        for (const auto& p : peer.finish())
            ADD_FAILURE() << p;
        // Values reach the callback on the receive thread after their frames are sent, so the
        // count is polled for rather than assumed.
        EXPECT_TRUE(BleTest::waitFor([&] { return seen.get().size() >= count; }));
        // Unregistered before seen leaves scope, so no callback can write to a destroyed object.
        EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(handle, 0));
        CloseHandle(device);
        return seen.get();
    }

    /// Registers collect for the value at handle 3 (declaration 2), then
    /// switches its notifications on at its configuration, handle 4.
    static void subscribe(HANDLE device, Seen& seen, BLUETOOTH_GATT_EVENT_HANDLE& handle)
    {
        // The handles copy the scripted table (service 1, declaration 2, value 3, configuration
        // 4), so no discovery traffic is needed.
        BTH_LE_GATT_CHARACTERISTIC c{};
        c.ServiceHandle = 1;
        c.AttributeHandle = 2;
        c.CharacteristicValueHandle = 3;
        c.IsNotifiable = TRUE;
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
        registration.NumCharacteristics = 1;
        registration.Characteristics[0] = c;
        // seen is the callback's context and must outlive the registration.
        EXPECT_EQ(S_OK, BluetoothGATTRegisterEvent(device, CharacteristicValueChangedEvent, &registration,
                                                   &collect, &seen, &handle, 0));
        BTH_LE_GATT_DESCRIPTOR d{};
        d.AttributeHandle = 4;
        BTH_LE_GATT_DESCRIPTOR_VALUE on{};
        on.DescriptorType = ClientCharacteristicConfiguration;
        on.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
        // Goes out as a Write Request of 01 00 to handle 4, the second frame that every
        // subscribing script expects.
        EXPECT_EQ(S_OK, BluetoothGATTSetDescriptorValue(device, &d, &on, 0));
    }

    /// Records the changed handle's low byte and the value.
    static void CALLBACK collect(BTH_LE_GATT_EVENT_TYPE, PVOID parameter, PVOID context)
    {
        // Only the handle's low byte is kept: with handle 2 reported, a notification of 01 02 is
        // recorded as 02 01 02.
        auto* event = static_cast<PBLUETOOTH_GATT_VALUE_CHANGED_EVENT>(parameter);
        auto* seen = static_cast<Seen*>(context);
        const Bytes value = Bytes{static_cast<std::uint8_t>(event->ChangedAttributeHandle)} +
                            Bytes(event->CharacteristicValue->Data,
                                  event->CharacteristicValue->Data + event->CharacteristicValue->DataSize);
        {
            // The lock covers only the append; then runs outside it, so a then that makes a device
            // request does not hold up get.
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->values.push_back(value);
        }
        // then runs on the receive thread, so whatever it blocks on also blocks the reading of
        // further frames.
        if (seen->then)
            seen->then(value);
    }
};
} // namespace

TEST_F(AttWireTest, DiscoveryWritesAndSubscriptionOnTheWire)
{
    // Every expect must match the next frame the central sends; a mismatch shows up when finish is
    // called.
    peer.accept()
        .expect({0x02, 0xF7, 0x00})                         // Exchange MTU, 247
        .reply({0x03, 0x17, 0x00})                          // the peripheral keeps 23
        .expect({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}) // primary services from handle 1
        .reply(Bytes{0x11, 0x14, 0x01, 0x00, 0xFF, 0xFF} + kServiceLe)
        .expect({0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}) // characteristic declarations
        .reply(Bytes{0x09, 0x15, 0x02, 0x00, 0x18, 0x03, 0x00} + kServiceLe)
        .expect({0x08, 0x03, 0x00, 0xFF, 0xFF, 0x03, 0x28})
        .reply({0x01, 0x08, 0x03, 0x00, 0x0A})  // Attribute Not Found ends it
        .expect({0x04, 0x04, 0x00, 0xFF, 0xFF}) // descriptors after the value
        .reply({0x05, 0x01, 0x04, 0x00, 0x02, 0x29})
        .expect({0x04, 0x05, 0x00, 0xFF, 0xFF})
        .reply({0x01, 0x04, 0x05, 0x00, 0x0A})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00}) // notifications on
        .reply({0x13})
        .expect(Bytes{0x12, 0x03, 0x00} + Bytes(20, 0x5A)) // a value that fills the MTU
        .reply({0x13})
        .expect({0x12, 0x03, 0x00, 0xAA})
        .reply({0x01, 0x12, 0x03, 0x00, 0x03}); // Write Not Permitted
    peer.start();

    HANDLE device = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    BTH_LE_GATT_SERVICE service{};
    USHORT count = 0;
    // Room for one service: this call drives the first two exchanges.
    ASSERT_EQ(S_OK, BluetoothGATTGetServices(device, 1, &service, &count, 0));
    ASSERT_EQ(1, count);
    // The GUID form of kServiceLe: the first three fields byte-reversed, the last eight bytes in
    // their order.
    const GUID expected = {0xA63928C5, 0xF337, 0x4181, {0x94, 0x12, 0x09, 0xB8, 0xA6, 0xD8, 0x82, 0x6F}};
    EXPECT_EQ(expected, service.ServiceUuid.Value.LongUuid);
    EXPECT_EQ(1, service.AttributeHandle);

    BTH_LE_GATT_CHARACTERISTIC c{};
    ASSERT_EQ(S_OK, BluetoothGATTGetCharacteristics(device, &service, 1, &c, &count, 0));
    EXPECT_EQ(2, c.AttributeHandle);
    EXPECT_EQ(3, c.CharacteristicValueHandle);
    // Both flags come from the properties byte in the declaration reply.
    EXPECT_TRUE(c.IsWritable && c.IsNotifiable);

    BTH_LE_GATT_DESCRIPTOR d{};
    // Descriptor discovery starts right after the value handle, at 4, and ends when handle 5
    // answers Attribute Not Found.
    ASSERT_EQ(S_OK, BluetoothGATTGetDescriptors(device, &c, 1, &d, &count, 0));
    EXPECT_EQ(4, d.AttributeHandle);
    EXPECT_EQ(ClientCharacteristicConfiguration, d.DescriptorType);
    BTH_LE_GATT_DESCRIPTOR_VALUE on{};
    on.DescriptorType = ClientCharacteristicConfiguration;
    on.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
    ASSERT_EQ(S_OK, BluetoothGATTSetDescriptorValue(device, &d, &on, 0));

    // 20 bytes is exactly the granted 23 minus the 3-byte write header.
    EXPECT_EQ(S_OK, write(device, c, Bytes(20, 0x5A)));
    // 21 bytes do not fit an MTU of 23: refused without traffic.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), write(device, c, Bytes(21, 0x5A)));
    // The peripheral's error response comes back as the ATT-specific HRESULT, not as a Win32 code.
    EXPECT_EQ(E_BLUETOOTH_ATT_WRITE_NOT_PERMITTED, write(device, c, Bytes{0xAA}));

    for (const auto& p : peer.finish())
        ADD_FAILURE() << p;
    CloseHandle(device);
}

TEST_F(AttWireTest, ReconnectionRepeatsMtuAndSubscriptionThenDeliversInOrder)
{
    // Both links must repeat the MTU exchange and the configuration write; the notifications
    // arrive only on the second link.
    peer.accept()
        .expect({0x02, 0xF7, 0x00})
        .reply({0x03, 0xF7, 0x00})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00})
        .reply({0x13})
        .hangUp()
        // The receive thread comes back on its own, since a registration is active.
        .accept()
        .expect({0x02, 0xF7, 0x00})
        .reply({0x03, 0xF7, 0x00})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00})
        .reply({0x13})
        .reply({0x1B, 0x09, 0x00, 0xEE})                     // a handle nobody registered
        .sendRaw({0x03, 0x00, 0x05, 0x00, 0x1B, 0x03, 0x00}) // another channel
        .reply({0x1B, 0x03, 0x00, 0x01, 0x02})
        .reply({0x1B, 0x03, 0x00, 0x03});
    // The callback gets the characteristic's declaration handle and the value;
    // the stray notification and the other channel's frame reach nobody.
    EXPECT_EQ((std::vector<Bytes>{{0x02, 0x01, 0x02}, {0x02, 0x03}}), notificationsSeen(2));
}

TEST_F(AttWireTest, PeerThatStopsReadingFailsTheWriteWithoutSignal)
{
    // The script ends after the MTU exchange, and finish is awaited before the write, so the peer
    // has stopped reading by the time of the send.
    peer.accept().expect({0x02, 0xF7, 0x00}).reply({0x03, 0xF7, 0x00}).stopReading();
    peer.start();
    HANDLE device = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    for (const auto& p : peer.finish())
        ADD_FAILURE() << p;
    BTH_LE_GATT_CHARACTERISTIC c{};
    // A write needs only the value handle; the rest of c stays zero.
    c.CharacteristicValueHandle = 3;
    // The send meets a closed receiver (EPIPE): a failed result, and SIGPIPE
    // must not end this process.
    EXPECT_TRUE(FAILED(write(device, c, Bytes{1, 2, 3})));
    CloseHandle(device);
}

TEST_F(AttWireTest, WriteFromACallbackThatReachedThePeerIsNotSentAgainAfterTheLinkDropped)
{
    peer.accept()
        .expect({0x02, 0xF7, 0x00})
        .reply({0x03, 0xF7, 0x00})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00})
        .reply({0x13})
        .reply({0x1B, 0x03, 0x00, 0x01})
        .expect({0x12, 0x03, 0x00, 0x42}) // the callback's write, never answered
        .hangUp()
        // The receive thread comes back on its own, since a registration is
        // active; the write must not follow the subscription.
        .accept()
        .expect({0x02, 0xF7, 0x00})
        .reply({0x03, 0xF7, 0x00})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00})
        .reply({0x13})
        .reply({0x1B, 0x03, 0x00, 0x02})
        .expectEnd();
    peer.start();
    HANDLE device = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    BTH_LE_GATT_CHARACTERISTIC c{};
    c.CharacteristicValueHandle = 3;
    // The callback's write gets no answer before the hang-up, so it must end with
    // ERROR_DEVICE_NOT_CONNECTED and not be sent again on the new link.
    std::promise<HRESULT> wrote;
    Seen seen;
    seen.then = [&](const Bytes& value)
    {
        // Only the first link's value (handle byte 2, value 01) triggers the write; the second
        // link's 02 must not write again.
        if (value == Bytes{0x02, 0x01})
            wrote.set_value(write(device, c, Bytes{0x42}));
    };
    BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
    subscribe(device, seen, handle);
    auto result = wrote.get_future();
    // Bounded, because a write that never returned would block get() forever.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), result.get());
    // A second value shows that the new link delivered after repeating only the MTU exchange and
    // the subscription.
    EXPECT_TRUE(BleTest::waitFor([&] { return seen.get().size() == 2; })) << "the new link is up";
    EXPECT_EQ(S_OK, BluetoothGATTUnregisterEvent(handle, 0));
    CloseHandle(device);
    // finish comes after the close, so expectEnd covers everything the central could still have
    // sent on the second link.
    for (const auto& p : peer.finish())
        ADD_FAILURE() << p;
}

TEST_F(AttWireTest, FramesTogetherInOneWriteOrSplitAcrossWritesAreEachTaken)
{
    // Notifications of handle 3: [length LE16][channel 0x0004][1B 03 00 value].
    const Bytes first = {0x04, 0x00, 0x04, 0x00, 0x1B, 0x03, 0x00, 0x01};
    // Length 1 on channel 5 carries just one byte; it must be skipped whole and not taken as a
    // notification of handle 3.
    const Bytes otherChannel = {0x01, 0x00, 0x05, 0x00, 0x1B};
    const Bytes second = {0x05, 0x00, 0x04, 0x00, 0x1B, 0x03, 0x00, 0x02, 0x03};
    const Bytes third = {0x04, 0x00, 0x04, 0x00, 0x1B, 0x03, 0x00, 0x04};
    // third is split 3, 3 and 2 bytes across writes, so even its four-byte header arrives in
    // pieces; the receiver must buffer until the stated length is in.
    peer.accept()
        .expect({0x02, 0xF7, 0x00})
        .reply({0x03, 0xF7, 0x00})
        .expect({0x12, 0x04, 0x00, 0x01, 0x00})
        .reply({0x13})
        .sendRaw(first + otherChannel + second + Bytes(third.begin(), third.begin() + 3))
        .sendRaw(Bytes(third.begin() + 3, third.begin() + 6))
        .sendRaw(Bytes(third.begin() + 6, third.end()))
        .reply({0x1B, 0x03, 0x00, 0x05});
    // The last value, sent as an ordinary frame, shows that nothing was left over in the buffer
    // after the split frame.
    EXPECT_EQ((std::vector<Bytes>{{0x02, 0x01}, {0x02, 0x02, 0x03}, {0x02, 0x04}, {0x02, 0x05}}),
              notificationsSeen(4));
}
