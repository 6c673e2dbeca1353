// Discovery of a peripheral's attributes over ATT: its primary services, the
// characteristics of a service and the descriptors of a characteristic.
#pragma once

#include "AttProtocol.h"
#include "bluetoothleapis.h"

#include <functional>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ble
{

/// Each discovery walks its handle range page by page: one request from a
/// start handle, the records of the answer, and the next request after the last
/// handle answered, until Attribute Not Found or the end of the range. An
/// answer that does not parse (too short, a record size of no known form, a
/// size that the records do not fill, no records, or a handle outside the range
/// asked for) ends it with HRESULT_FROM_WIN32(ERROR_INVALID_DATA); any other
/// Error Response with its E_BLUETOOTH_ATT_* result; a failed request with the
/// request's result. Runs on the caller's thread; keeps nothing between calls.
class GattDiscovery
{
public:
    /// Sends one request and gives the peripheral's answer to it (a response
    /// or an Error Response for that request).
    using Transact = std::function<HRESULT(const Bytes& request, Bytes& response)>;

    struct Characteristic
    {
        BTH_LE_GATT_CHARACTERISTIC characteristic;
        /// The last handle of its descriptors: before the next declaration, or
        /// the service's end.
        USHORT endHandle;
        bool descriptorsKnown;
        std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    };
    struct Service
    {
        BTH_LE_GATT_SERVICE service;
        USHORT endHandle;
        bool characteristicsKnown;
        std::vector<Characteristic> characteristics;
    };

    explicit GattDiscovery(Transact transact);

    /// Read By Group Type (primary service) over 0x0001-0xFFFF.
    HRESULT services(std::vector<Service>& found) const;
    /// Read By Type (characteristic declaration) over the service's range.
    HRESULT characteristics(const Service& service, std::vector<Characteristic>& found) const;
    /// Find Information from after the characteristic's value to its end handle.
    HRESULT descriptors(const Characteristic& characteristic,
                        std::vector<BTH_LE_GATT_DESCRIPTOR>& found) const;

private:
    /// Reads the record at pos (of length bytes) of an answer to a request for
    /// [start, end]; sets last to the handle after which the next page starts.
    /// False when the record does not fit the range.
    using Record = std::function<bool(const Bytes& answer, std::size_t pos, std::size_t length,
                                      unsigned start, unsigned end, unsigned& last)>;
    /// The record length of an answer, from its second byte; 0 for none.
    using RecordLength = std::function<std::size_t(std::uint8_t format)>;

    HRESULT pagedRange(unsigned start, unsigned end, const std::function<Bytes(unsigned start)>& request,
                       std::uint8_t responseOpcode, const RecordLength& recordLength,
                       const Record& record) const;

    Transact mTransact;
};

} // namespace ble
} // namespace platform
} // namespace trevalk
