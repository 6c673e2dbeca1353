/*
 * Drives a SimulatedToken on a private bus through the driver's Bluetooth wrapper, as a host
 * would. It opens the token's service path, finds the write and notify characteristics, registers
 * a callback and subscribes to notifications, writes one framed command, and checks the framed
 * answer and the token's trace line. Notifications arrive on the wrapper's thread, so they and the
 * trace sit behind their own mutexes.
 */
#include "SimulatedToken.h"
#include "TokenWire.h"
#include "wq/socket/bluetooth/WQBluetoothWrapper.h"

#include "BleTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace trevalk::Simulator;
using trevalk::Smartcard::Vantix::Bluetooth::WQBluetoothWrapper;

namespace
{
// The token's characteristics by the last bytes of their UUIDs.
bool isWriteCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& c)
{
    // Only Data1 of a long UUID tells the characteristics apart; short UUIDs never match.
    return !c.CharacteristicUuid.IsShortUuid && c.CharacteristicUuid.Value.LongUuid.Data1 == 0x563E2883;
}
bool isNotifyCharacteristic(const BTH_LE_GATT_CHARACTERISTIC& c)
{
    return !c.CharacteristicUuid.IsShortUuid && c.CharacteristicUuid.Value.LongUuid.Data1 == 0x5609A734;
}
} // namespace

TEST(SimulatedTokenTest, AnswersACommandOverTheBus)
{
    // What the callbacks write to is declared first: it outlives the token and
    // the wrapper, whose threads may still call them while those are destroyed
    // (closing the wrapper queues a disconnect event for the token thread).
    std::vector<std::string> trace;
    std::mutex traceLock;
    // Guards notifications, which the wrapper's callback fills from its own thread.
    std::mutex lock;
    std::vector<Bytes> notifications;
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment(bus.path());
    SimulatedToken::Options options;
    options.busDirectory = bus.path();
    SimulatedToken token(options);
    token.setTrace(
        [&](const std::string& line)
        {
            std::lock_guard<std::mutex> lock(traceLock);
            trace.push_back(line);
        });
    token.start();

    auto wrapper = std::make_shared<WQBluetoothWrapper>();
    ASSERT_TRUE(wrapper->open(BleTest::tokenServicePath(options.address)));
    std::vector<BTH_LE_GATT_SERVICE> services;
    ASSERT_TRUE(wrapper->getServices(services));
    std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
    // The token's service is taken as the last one the wrapper lists.
    ASSERT_TRUE(wrapper->getCharacteristics(services.back(), characteristics));
    // Zero-initialized, so a characteristic that is not found stays empty rather than undefined.
    BTH_LE_GATT_CHARACTERISTIC write{}, notify{};
    for (const auto& c : characteristics)
    {
        if (isWriteCharacteristic(c))
            write = c;
        if (isNotifyCharacteristic(c))
            notify = c;
    }
    ASSERT_TRUE(wrapper->registerEvent(notify,
                                       [&](BTH_LE_GATT_CHARACTERISTIC, const Bytes& value)
                                       {
                                           std::lock_guard<std::mutex> guard(lock);
                                           notifications.push_back(value);
                                       }));
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    ASSERT_TRUE(wrapper->getDescriptors(notify, descriptors));
    BTH_LE_GATT_DESCRIPTOR_VALUE subscribe{};
    // Writing the client characteristic configuration with the subscribe flag turns notifications
    // on; the first descriptor of notify is the one written.
    subscribe.DescriptorType = ClientCharacteristicConfiguration;
    subscribe.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
    ASSERT_TRUE(wrapper->setDescriptorValue(descriptors.front(), subscribe));

    // get firmware version: frame 20 00 00 crc, in one chunk.
    const std::vector<Bytes> chunks = cutIntoChunks(buildFrame(0x20, {}));
    ASSERT_EQ(1u, chunks.size());
    ASSERT_TRUE(wrapper->writeCharacteristic(write, chunks.front()));
    // Waits, up to the default time-out, for the first notification to arrive.
    ASSERT_TRUE(BleTest::waitFor(
        [&]
        {
            std::lock_guard<std::mutex> guard(lock);
            return !notifications.empty();
        }));
    {
        std::lock_guard<std::mutex> guard(lock);
        // A fresh assembler must yield a whole frame from the first notification alone, so the
        // reply is expected to fit in one chunk.
        ChunkAssembler assembler;
        auto reply = assembler.add(notifications.front());
        ASSERT_TRUE(reply);
        auto parsed = parseFrame(*reply);
        ASSERT_TRUE(parsed);
        EXPECT_EQ((Bytes{0x00, 0x21}), parsed->payload);
    }
    // The trace lock is held to the end of the test, since the token's thread may still append
    // lines.
    std::lock_guard<std::mutex> guard(traceLock);
    EXPECT_NE(trace.end(), std::find(trace.begin(), trace.end(), "command 0x20 in the clear"));
}
