// Discovery's defensive paths, as a table of scripted peripheral answers: each
// case plays the PDUs after the MTU exchange and checks the bytes the central
// sends and the result the GATT call gives.
#include "BleTestSupport.h"
#include "ScriptedPeripheral.h"

#include "bluetoothleapis.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using BleTest::Bytes;
using BleTest::ScriptedPeripheral;
using BleTest::operator+;

namespace
{
const char kAddress[] = "C0C1C2C3C4C5";
// A count query passes a null buffer with room for nothing, so finding any attribute makes the
// call return this rather than S_OK.
const HRESULT kFound = HRESULT_FROM_WIN32(ERROR_MORE_DATA); // a count query that found something
const HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Requests of the central.
const Bytes kServicesFrom1 = {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28};
const Bytes kServicesFrom6 = {0x10, 0x06, 0x00, 0xFF, 0xFF, 0x00, 0x28};
const Bytes kCharacteristicsFrom1 = {0x08, 0x01, 0x00, 0x09, 0x00, 0x03, 0x28};
const Bytes kCharacteristicsFrom3 = {0x08, 0x03, 0x00, 0x09, 0x00, 0x03, 0x28};
const Bytes kDescriptorsFrom4 = {0x04, 0x04, 0x00, 0x09, 0x00};
const Bytes kDescriptorsFrom5 = {0x04, 0x05, 0x00, 0x09, 0x00};

// Answers of the peripheral. Service 1-9 is the Generic Access service (0x1800);
// characteristic 2 has its value at 3 and may notify.
const Bytes kOneService = {0x11, 0x06, 0x01, 0x00, 0x09, 0x00, 0x00, 0x18};
const Bytes kServiceOneToFive = {0x11, 0x06, 0x01, 0x00, 0x05, 0x00, 0x00, 0x18};
const Bytes kNotFoundAfterServices = {0x01, 0x10, 0x0A, 0x00, 0x0A};
const Bytes kOneCharacteristic = {0x09, 0x07, 0x02, 0x00, 0x12, 0x03, 0x00, 0x00, 0x2A};
const Bytes kNotFoundAfterCharacteristics = {0x01, 0x08, 0x03, 0x00, 0x0A};

// Chooses which of the three GATT discovery calls a case makes, and so which discovery the
// before() helper runs first.
enum class Call
{
    Services,
    Characteristics,
    Descriptors
};

struct Case
{
    // A readable description, printed by PrintTo in failure messages; test names use only the
    // index.
    const char* what;
    Call call;
    /// The PDUs after the MTU exchange: pairs of what the central sends
    /// (expect) and what the peripheral sends (reply), in order.
    std::vector<std::pair<Bytes, Bytes>> script;
    // The HRESULT that the call under test must return.
    HRESULT result;
};

// Googletest finds this overload in the same namespace and uses it to print a parameter, so a
// failing case shows its description rather than its raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

/// The exchange before the call under test: services (and characteristics)
/// as the call needs them.
std::vector<std::pair<Bytes, Bytes>> before(Call call)
{
    // Service discovery is itself the call under test, so nothing comes before it.
    if (call == Call::Services)
        return {};
    // The characteristics and descriptors calls first discover the services: one page with service
    // 1-9, then a request starting one past 9 that the peripheral answers with its not-found
    // error, which ends that discovery.
    std::vector<std::pair<Bytes, Bytes>> steps = {{kServicesFrom1, kOneService}};
    steps.push_back({{0x10, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x28}, kNotFoundAfterServices});
    // Descriptors also need the characteristics of service 1-9: characteristic 2, whose value is
    // at 3. Discovery then asks again from 3 and gets not found, so descriptor discovery starts at
    // handle 4.
    if (call == Call::Descriptors)
    {
        steps.push_back({kCharacteristicsFrom1, kOneCharacteristic});
        steps.push_back({kCharacteristicsFrom3, kNotFoundAfterCharacteristics});
    }
    return steps;
}

// The cases fall into three groups: malformed answers, which must give kBadAnswer; an Error
// Response on a later page, whose ATT error becomes the result; and traffic the peripheral sends
// on its own, which must not stop discovery.
const std::vector<Case> kCases = {
    // Malformed or short answers.
    {"a services answer without its record size", Call::Services, {{kServicesFrom1, {0x11}}}, kBadAnswer},
    {"a services answer without records", Call::Services, {{kServicesFrom1, {0x11, 0x06}}}, kBadAnswer},
    {"a service record size of no known form",
     Call::Services,
     {{kServicesFrom1, {0x11, 0x05, 0x01, 0x00, 0x09, 0x00, 0x00}}},
     kBadAnswer},
    {"service records that leave a byte over",
     Call::Services,
     {{kServicesFrom1, kOneService + Bytes{0x00}}},
     kBadAnswer},
    {"a service that ends before it starts",
     Call::Services,
     {{kServicesFrom1, {0x11, 0x06, 0x05, 0x00, 0x03, 0x00, 0x00, 0x18}}},
     kBadAnswer},
    {"a second page that goes back before its start",
     Call::Services,
     {{kServicesFrom1, kServiceOneToFive},
      {kServicesFrom6, {0x11, 0x06, 0x03, 0x00, 0x09, 0x00, 0x01, 0x18}}},
     kBadAnswer},
    {"a characteristic record size of no known form",
     Call::Characteristics,
     {{kCharacteristicsFrom1, {0x09, 0x08, 0x02, 0x00, 0x12, 0x03, 0x00, 0x00, 0x2A, 0x00}}},
     kBadAnswer},
    {"a characteristic beyond its service",
     Call::Characteristics,
     {{kCharacteristicsFrom1, {0x09, 0x07, 0x0A, 0x00, 0x12, 0x0B, 0x00, 0x00, 0x2A}}},
     kBadAnswer},
    {"a descriptor format of no known form",
     Call::Descriptors,
     {{kDescriptorsFrom4, {0x05, 0x03, 0x04, 0x00, 0x02, 0x29}}},
     kBadAnswer},
    {"a descriptor beyond its characteristic",
     Call::Descriptors,
     {{kDescriptorsFrom4, {0x05, 0x01, 0x0A, 0x00, 0x02, 0x29}}},
     kBadAnswer},

    // An Error Response mid-discovery ends it with the peripheral's error.
    {"an error on the second services page",
     Call::Services,
     {{kServicesFrom1, kServiceOneToFive}, {kServicesFrom6, {0x01, 0x10, 0x06, 0x00, 0x0E}}},
     E_BLUETOOTH_ATT_UNLIKELY},
    {"an error on the second characteristics page",
     Call::Characteristics,
     {{kCharacteristicsFrom1, kOneCharacteristic}, {kCharacteristicsFrom3, {0x01, 0x08, 0x03, 0x00, 0x05}}},
     E_BLUETOOTH_ATT_INSUFFICIENT_AUTHENTICATION},
    {"an error on the second descriptors page",
     Call::Descriptors,
     {{kDescriptorsFrom4, {0x05, 0x01, 0x04, 0x00, 0x02, 0x29}},
      {kDescriptorsFrom5, {0x01, 0x04, 0x05, 0x00, 0x02}}},
     E_BLUETOOTH_ATT_READ_NOT_PERMITTED},

    // Traffic of the peripheral's own between request and answer.
    {"an indication is confirmed and the answer still taken",
     Call::Services,
     {{kServicesFrom1, {0x1D, 0x03, 0x00, 0x01}},
      {{0x1E}, kOneService},
      {{0x10, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x28}, kNotFoundAfterServices}},
     kFound},
    {"a request of the peripheral is refused and the answer still taken",
     Call::Services,
     {{kServicesFrom1, {0x0A, 0x03, 0x00}},
      {{0x01, 0x0A, 0x00, 0x00, 0x06}, kOneService},
      {{0x10, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x28}, kNotFoundAfterServices}},
     kFound},
    {"a short notification and an answer nobody asked for are passed over",
     Call::Services,
     {{kServicesFrom1, {0x1B, 0x03}},
      {Bytes{}, {0x13}},
      {Bytes{}, kOneService},
      {{0x10, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x28}, kNotFoundAfterServices}},
     kFound},
    {"a descriptor list of two pages",
     Call::Descriptors,
     {{kDescriptorsFrom4, {0x05, 0x01, 0x04, 0x00, 0x02, 0x29}},
      {kDescriptorsFrom5, {0x05, 0x01, 0x05, 0x00, 0x01, 0x29}},
      {{0x04, 0x06, 0x00, 0x09, 0x00}, {0x01, 0x04, 0x06, 0x00, 0x0A}}},
     kFound},
};

class GattDiscoveryTest : public ::testing::TestWithParam<Case>
{
protected:
    // Declared before environment, so the directory exists when environment's initializer calls
    // bus.path(). Reordering the two fields would break this.
    BleTest::TempDirectory bus;
    BleTest::BusEnvironment environment{bus.path(), 2000};
};

HRESULT call(HANDLE device, Call what)
{
    // The count is never read; only the HRESULT matters to the tests.
    USHORT count = 0;
    switch (what)
    {
    case Call::Services:
        return BluetoothGATTGetServices(device, 0, nullptr, &count, 0);
    case Call::Characteristics:
    {
        // These fields match the service that before() discovers, handles 1 to 9 with UUID 0x1800,
        // so characteristic discovery runs within that range.
        BTH_LE_GATT_SERVICE service{};
        service.AttributeHandle = 1;
        service.ServiceUuid.IsShortUuid = TRUE;
        service.ServiceUuid.Value.ShortUuid = 0x1800;
        return BluetoothGATTGetCharacteristics(device, &service, 0, nullptr, &count, 0);
    }
    case Call::Descriptors:
    {
        // These fields match kOneCharacteristic: service 1, declaration 2, value 3. Its
        // descriptors are therefore looked for from handle 4 up to the service end at 9.
        BTH_LE_GATT_CHARACTERISTIC c{};
        c.ServiceHandle = 1;
        c.AttributeHandle = 2;
        c.CharacteristicValueHandle = 3;
        return BluetoothGATTGetDescriptors(device, &c, 0, nullptr, &count, 0);
    }
    }
    // Reached only for a value outside the three enumerators.
    return E_FAIL;
}
} // namespace

TEST_P(GattDiscoveryTest, SendsTheRequestsAndGivesTheResult)
{
    const Case& c = GetParam();
    // The peripheral listens in the address's folder on the test bus, which is where the device
    // path opened below leads.
    ScriptedPeripheral peer(bus.path() + "/" + kAddress);
    // Every connection begins with the central's MTU exchange, so it is scripted ahead of the
    // preamble and the case.
    peer.accept().expect({0x02, 0xF7, 0x00}).reply({0x03, 0xF7, 0x00});
    std::vector<std::pair<Bytes, Bytes>> script = before(c.call);
    // The preamble comes first because the central sends the discovery requests it needs before
    // the requests of the call under test.
    script.insert(script.end(), c.script.begin(), c.script.end());
    for (const auto& step : script)
    {
        // An empty expectation makes the peripheral send its reply without waiting for a request.
        // The "passed over" case uses this to send answers one after another.
        if (!step.first.empty())
            peer.expect(step.first);
        peer.reply(step.second);
    }
    // The whole script is queued before the peripheral starts, so no request can arrive before its
    // step exists.
    peer.start();

    HANDLE device = CreateFileA(BleTest::tokenServicePath(kAddress).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    EXPECT_EQ(c.result, call(device, c.call));
    // Each string finish() returns is reported as a separate failure, so a mismatch in the script
    // fails the case even when the result matched.
    for (const auto& problem : peer.finish())
        ADD_FAILURE() << problem;
    CloseHandle(device);
}

// Each case is named by its index, because the descriptions contain spaces, which Googletest does
// not allow in test names.
INSTANTIATE_TEST_SUITE_P(ScriptedAnswers, GattDiscoveryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return "Case" + std::to_string(info.index); });
