/*
 * Discovers a peripheral's GATT layout by paging ATT requests through the Transact function given
 * at construction. pagedRange owns the loop: it sends a request built from the current start
 * handle, checks the answer's opcode, Error Response and record length, and hands each record to a
 * parser that reports the last handle seen, from which the next page starts. services,
 * characteristics and descriptors each supply only the request builder, the record-length rule and
 * the parser for their ATT operation. characteristics also derives each characteristic's end
 * handle, which bounds the range that descriptors later searches.
 */
#include "GattDiscovery.h"

#include "windows.h"

#include <utility>

namespace trevalk
{
namespace platform
{
namespace ble
{

namespace
{
// Every answer that does not parse ends a discovery with this result.
const HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

BTH_LE_GATT_DESCRIPTOR_TYPE descriptorType(const BTH_LE_UUID& uuid)
{
    // A 128-bit UUID is always a custom descriptor, and so is any 16-bit UUID not listed below.
    if (!uuid.IsShortUuid)
        return CustomDescriptor;
    switch (uuid.Value.ShortUuid)
    {
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_EXTENDED_PROPERTIES:
        return CharacteristicExtendedProperties;
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_USER_DESCRIPTION:
        return CharacteristicUserDescription;
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_CLIENT_CONFIGURATION:
        return ClientCharacteristicConfiguration;
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_SERVER_CONFIGURATION:
        return ServerCharacteristicConfiguration;
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_FORMAT:
        return CharacteristicFormat;
    case BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_AGGREGATE_FORMAT:
        return CharacteristicAggregateFormat;
    default:
        return CustomDescriptor;
    }
}

/// A record of a handle and a 16-bit or 128-bit UUID: handleBytes + 2 or + 16.
std::size_t lengthWithUuid(std::uint8_t format, std::size_t handleBytes)
{
    // Example: services pass handleBytes 4 (declaration and end group handle), so formats 6 and 20
    // are accepted; characteristics pass 5 (declaration handle, properties, value handle), so 7
    // and 21; anything else gives 0 and a bad answer.
    if (format == handleBytes + 2 || format == handleBytes + 16)
        return format;
    return 0;
}
} // namespace

GattDiscovery::GattDiscovery(Transact transact) : mTransact(std::move(transact)) {}

HRESULT GattDiscovery::pagedRange(unsigned start, unsigned end,
                                  const std::function<Bytes(unsigned start)>& request,
                                  std::uint8_t responseOpcode, const RecordLength& recordLength,
                                  const Record& record) const
{
    // start is an unsigned int, so after a last handle of 0xFFFF it becomes 0x10000 and the loop
    // ends instead of wrapping; a start already past end sends no request and succeeds with
    // nothing found.
    while (start <= end)
    {
        Bytes answer;
        const HRESULT hr = mTransact(request(start), answer);
        if (FAILED(hr))
            return hr;
        // Byte 4 of an Error Response is its error code; Attribute Not Found is the normal end of
        // the range, not a failure.
        if (answer.size() >= 5 && answer[0] == att::kErrorResponse)
        {
            if (answer[4] == att::kErrorAttributeNotFound)
                return S_OK;
            return attErrorResult(answer[4]);
        }
        if (answer.size() < 2 || answer[0] != responseOpcode)
            return kBadAnswer;
        const std::size_t length = recordLength(answer[1]);
        // Example: with length 7, an answer of 16 bytes holds two records, while one of 17 bytes,
        // or one with only its 2-byte header, is refused.
        if (length == 0 || answer.size() == 2 || (answer.size() - 2) % length != 0)
            return kBadAnswer;
        // Every parser sets last to a handle at or above start, so each page moves start forward
        // by at least one and the loop ends.
        unsigned last = start;
        for (std::size_t pos = 2; pos < answer.size(); pos += length)
            if (!record(answer, pos, length, start, end, last))
                return kBadAnswer;
        // The next request starts just after the handle reported by the last record of this page.
        start = last + 1;
    }
    return S_OK;
}

HRESULT GattDiscovery::services(std::vector<Service>& found) const
{
    // found is cleared only here; a failure part-way returns with the records of earlier pages,
    // and of the failing page up to the bad record, still in it.
    found.clear();
    return pagedRange(
        0x0001, 0xFFFF,
        [](unsigned start)
        {
            return requestPdu(att::kReadByGroupTypeRequest, {static_cast<std::uint16_t>(start), 0xFFFF,
                                                             BTH_LE_GATT_ATTRIBUTE_TYPE_PRIMARY_SERVICE});
        },
        att::kReadByGroupTypeResponse, [](std::uint8_t format) { return lengthWithUuid(format, 4); },
        [&](const Bytes& answer, std::size_t pos, std::size_t length, unsigned start, unsigned,
            unsigned& last)
        {
            Service entry{};
            entry.service.AttributeHandle = le16(answer, pos);
            entry.endHandle = le16(answer, pos + 2);
            readUuid(answer, pos + 4, length - 4, entry.service.ServiceUuid);
            // A service must start at or after the requested start and end no earlier than it
            // begins; its end handle becomes last, so the next page skips the service's contents.
            if (entry.service.AttributeHandle < start || entry.endHandle < entry.service.AttributeHandle)
                return false;
            last = entry.endHandle;
            found.push_back(entry);
            return true;
        });
}

HRESULT GattDiscovery::characteristics(const Service& service, std::vector<Characteristic>& found) const
{
    found.clear();
    const unsigned end = service.endHandle;
    const HRESULT hr = pagedRange(
        service.service.AttributeHandle, end,
        [end](unsigned start)
        {
            return requestPdu(att::kReadByTypeRequest,
                              {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end),
                               BTH_LE_GATT_ATTRIBUTE_TYPE_CHARACTERISTIC});
        },
        att::kReadByTypeResponse, [](std::uint8_t format) { return lengthWithUuid(format, 5); },
        [&](const Bytes& answer, std::size_t pos, std::size_t length, unsigned start, unsigned rangeEnd,
            unsigned& last)
        {
            Characteristic entry{};
            BTH_LE_GATT_CHARACTERISTIC& c = entry.characteristic;
            c.ServiceHandle = service.service.AttributeHandle;
            c.AttributeHandle = le16(answer, pos);
            // Record layout: declaration handle at pos, properties byte at pos + 2, value handle
            // at pos + 3, then a 2-byte or 16-byte UUID.
            const std::uint8_t properties = answer[pos + 2];
            c.CharacteristicValueHandle = le16(answer, pos + 3);
            readUuid(answer, pos + 5, length - 5, c.CharacteristicUuid);
            c.IsBroadcastable = (properties & att::kPropertyBroadcast) != 0;
            c.IsReadable = (properties & att::kPropertyRead) != 0;
            c.IsWritableWithoutResponse = (properties & att::kPropertyWriteWithoutResponse) != 0;
            c.IsWritable = (properties & att::kPropertyWrite) != 0;
            c.IsNotifiable = (properties & att::kPropertyNotify) != 0;
            c.IsIndicatable = (properties & att::kPropertyIndicate) != 0;
            c.IsSignedWritable = (properties & att::kPropertySignedWrite) != 0;
            c.HasExtendedProperties = (properties & att::kPropertyExtended) != 0;
            // Only the declaration handle is checked against the range; the value handle is taken
            // as given.
            if (c.AttributeHandle < start || c.AttributeHandle > rangeEnd)
                return false;
            last = c.AttributeHandle;
            found.push_back(entry);
            return true;
        });
    // Example for the end handles set below: declarations at 0x0010 and 0x0014 in a service ending
    // at 0x0020 give end handles 0x0013 and 0x0020.
    if (FAILED(hr))
        return hr;
    // A characteristic's descriptors lie between its value and the next declaration.
    for (std::size_t i = 0; i < found.size(); ++i)
        found[i].endHandle = i + 1 < found.size()
                                 ? static_cast<USHORT>(found[i + 1].characteristic.AttributeHandle - 1)
                                 : service.endHandle;
    return S_OK;
}

HRESULT GattDiscovery::descriptors(const Characteristic& characteristic,
                                   std::vector<BTH_LE_GATT_DESCRIPTOR>& found) const
{
    found.clear();
    const unsigned end = characteristic.endHandle;
    // Descriptors start after the value handle; when the value handle equals endHandle, start
    // exceeds end, no request is sent, and the result is an empty list with S_OK.
    return pagedRange(
        characteristic.characteristic.CharacteristicValueHandle + 1u, end,
        [end](unsigned start)
        {
            return requestPdu(att::kFindInformationRequest,
                              {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)});
        },
        att::kFindInformationResponse,
        // Format 1: 16-bit UUIDs, format 2: 128-bit UUIDs.
        [](std::uint8_t format) -> std::size_t { return format == 1   ? 4
                                                        : format == 2 ? 18
                                                                      : 0; },
        [&](const Bytes& answer, std::size_t pos, std::size_t length, unsigned start, unsigned rangeEnd,
            unsigned& last)
        {
            // Record layout: handle at pos, then the UUID in the remaining 2 or 16 bytes (record
            // length 4 or 18); the descriptor type is derived from that UUID.
            BTH_LE_GATT_DESCRIPTOR d{};
            d.ServiceHandle = characteristic.characteristic.ServiceHandle;
            d.CharacteristicHandle = characteristic.characteristic.AttributeHandle;
            d.AttributeHandle = le16(answer, pos);
            readUuid(answer, pos + 2, length - 2, d.DescriptorUuid);
            d.DescriptorType = descriptorType(d.DescriptorUuid);
            if (d.AttributeHandle < start || d.AttributeHandle > rangeEnd)
                return false;
            last = d.AttributeHandle;
            found.push_back(d);
            return true;
        });
}

} // namespace ble
} // namespace platform
} // namespace trevalk
