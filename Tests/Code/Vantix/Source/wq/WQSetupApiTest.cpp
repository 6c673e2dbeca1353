/*
 * Exercises WQSetupApi against a temporary bus directory that TempBusDirectory fills with fake
 * devices. The tests cover listing devices, reading string, string-list and uint32 properties,
 * following the children property into a second set opened by the child's id, and listing a
 * child's interfaces for a GUID with their device paths. In each test the bus is prepared before
 * the set is created. onlyDevice expects exactly one device and yields null otherwise, so callers
 * assert on the pointer before using it.
 */
#include "wq/WQSetupApi.h"

#include "TempBusDirectory.h"

#include <gtest/gtest.h>

#include <string>

using namespace trevalk::Smartcard::Vantix::Setup;
using namespace std::string_literals;

namespace
{
constexpr GUID kTokenService = {0xa63928c5, 0xf337, 0x4181, {0x94, 0x12, 0x09, 0xb8, 0xa6, 0xd8, 0x82, 0x6f}};

// A gtest fatal assertion cannot be used in a function that returns a value, so this uses EXPECT
// and returns nullptr on an empty list; the caller's ASSERT_TRUE then stops the test.
std::shared_ptr<WQSetupApi::DeviceInfo> onlyDevice(const WQSetupApi& set)
{
    auto devices = set.devices();
    EXPECT_EQ(1u, devices.size());
    return devices.empty() ? nullptr : devices.front();
}
} // namespace

TEST(WQSetupApiTest, ReadsTheTokenDeviceAndItsServicePath)
{
    TempBusDirectory bus;
    // The non-ASCII UTF-8 name checks that bytes pass through unconverted.
    bus.addDevice("D1E2F3A4B5C6", "VTX-\xC3\xBC", true);
    WQSetupApi set;
    ASSERT_TRUE(set.isValid());
    auto device = onlyDevice(set);
    ASSERT_TRUE(device);

    std::string name, hardwareId;
    ASSERT_TRUE(device->stringProperty(DEVPKEY_Device_FriendlyName, name));
    EXPECT_EQ("VTX-\xC3\xBC", name) << "UTF-8 name comes back as the same bytes";
    ASSERT_TRUE(device->stringProperty(DEVPKEY_Device_HardwareIds, hardwareId));
    // The address appears in lower case after the fixed prefix.
    EXPECT_EQ("BTHLE\\Dev_d1e2f3a4b5c6", hardwareId);
    std::uint32_t status = 0;
    ASSERT_TRUE(device->uint32Property(DEVPKEY_Device_DevNodeStatus, status));
    // The device was added in range (true), so the disconnected bit must be clear.
    EXPECT_EQ(0u, status & DN_DEVICE_DISCONNECTED);

    std::list<std::string> children;
    ASSERT_TRUE(device->stringListProperty(DEVPKEY_Device_Children, children));
    ASSERT_EQ(1u, children.size());
    // The child's id string serves as the enumerator of a new set.
    WQSetupApi childSet(children.front());
    ASSERT_TRUE(childSet.isValid());
    auto child = onlyDevice(childSet);
    ASSERT_TRUE(child);
    auto interfaces = child->interfaces(kTokenService);
    ASSERT_EQ(1u, interfaces.size());
    std::string path;
    ASSERT_TRUE(interfaces.front()->devicePath(path));
    // rfind with position 0 is a starts-with test: the path lies inside this device's bus folder.
    EXPECT_EQ(0u, path.rfind(bus.folder("D1E2F3A4B5C6"), 0));
}

TEST(WQSetupApiTest, StringListStopsAtTheFirstEmptyString)
{
    TempBusDirectory bus;
    bus.addDevice("D1E2F3A4B5C6", "", false);
    struct Case
    {
        std::string value;
        std::list<std::string> strings;
    };
    // The friendly name is the file's content plus the terminating NUL.
    const std::vector<Case> cases = {
        {"A\0B\0"s, {"A", "B"}},
        {"A\0\0B\0"s, {"A"}},
        {"A"s, {"A"}},
        {""s, {}},
    };
    for (const auto& c : cases)
    {
        // The values contain NULs, so the trace shows the size instead; the sizes 4, 5, 1 and 0
        // tell the cases apart.
        SCOPED_TRACE(c.value.size());
        bus.setName("D1E2F3A4B5C6", c.value);
        WQSetupApi set;
        auto device = onlyDevice(set);
        std::list<std::string> strings;
        ASSERT_TRUE(device->stringListProperty(DEVPKEY_Device_FriendlyName, strings));
        EXPECT_EQ(c.strings, strings);
        std::string first;
        ASSERT_TRUE(device->stringProperty(DEVPKEY_Device_FriendlyName, first));
        // stringProperty yields the first string of the list, or "" when the list is empty.
        EXPECT_EQ(c.strings.empty() ? "" : c.strings.front(), first);
    }
}

TEST(WQSetupApiTest, ShortOrMissingValuesAreRefused)
{
    TempBusDirectory bus;
    bus.addDevice("D1E2F3A4B5C6", "", false);
    WQSetupApi set;
    auto device = onlyDevice(set);
    std::uint32_t value = 0xABCDEF;
    // The empty name is two bytes (its NUL): too short for a number.
    EXPECT_FALSE(device->uint32Property(DEVPKEY_Device_FriendlyName, value));
    // A refused read leaves the output untouched, so the sentinel survives.
    EXPECT_EQ(0xABCDEFu, value);

    bus.removeDevice("D1E2F3A4B5C6");
    // Re-added with no name, the device object obtained earlier can no longer read its friendly
    // name.
    bus.addDevice("D1E2F3A4B5C6", nullptr, false);
    std::string name;
    EXPECT_FALSE(device->stringProperty(DEVPKEY_Device_FriendlyName, name));
}

TEST(WQSetupApiTest, UnknownEnumeratorGivesInvalidSet)
{
    TempBusDirectory bus;
    // This bus lists no devices, so any enumerator is unknown here.
    WQSetupApi set("BTHLEDEVICE\\{A63928C5-F337-4181-9412-09B8A6D8826F}_DEV_000000000000");
    EXPECT_FALSE(set.isValid());
    EXPECT_TRUE(set.devices().empty());
}
