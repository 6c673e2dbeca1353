// The ATT protocol as the central speaks it on the simulated bus: opcodes, the
// L2CAP basic frame, little-endian fields and the UUID forms.
#pragma once

#include "bthledef.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ble
{

using Bytes = std::vector<std::uint8_t>;

namespace att
{
const std::uint8_t kErrorResponse = 0x01;
const std::uint8_t kExchangeMtuRequest = 0x02;
const std::uint8_t kExchangeMtuResponse = 0x03;
const std::uint8_t kFindInformationRequest = 0x04;
const std::uint8_t kFindInformationResponse = 0x05;
const std::uint8_t kReadByTypeRequest = 0x08;
const std::uint8_t kReadByTypeResponse = 0x09;
const std::uint8_t kReadRequest = 0x0A;
const std::uint8_t kReadResponse = 0x0B;
const std::uint8_t kReadByGroupTypeRequest = 0x10;
const std::uint8_t kReadByGroupTypeResponse = 0x11;
const std::uint8_t kWriteRequest = 0x12;
const std::uint8_t kWriteResponse = 0x13;
const std::uint8_t kHandleValueNotification = 0x1B;
const std::uint8_t kHandleValueIndication = 0x1D;
const std::uint8_t kHandleValueConfirmation = 0x1E;

const std::uint8_t kErrorAttributeNotFound = 0x0A;
const std::uint8_t kErrorRequestNotSupported = 0x06;

/// The MTU this central offers, and the one every link starts with.
const std::uint16_t kCentralMtu = 247;
const std::uint16_t kDefaultMtu = 23;
/// The L2CAP channel of ATT.
const std::uint16_t kChannel = 0x0004;

/// Characteristic properties in a characteristic declaration.
const std::uint8_t kPropertyBroadcast = 0x01;
const std::uint8_t kPropertyRead = 0x02;
const std::uint8_t kPropertyWriteWithoutResponse = 0x04;
const std::uint8_t kPropertyWrite = 0x08;
const std::uint8_t kPropertyNotify = 0x10;
const std::uint8_t kPropertyIndicate = 0x20;
const std::uint8_t kPropertySignedWrite = 0x40;
const std::uint8_t kPropertyExtended = 0x80;
} // namespace att

inline void putLe16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline std::uint16_t le16(const Bytes& in, std::size_t pos)
{
    return static_cast<std::uint16_t>(in[pos] | (in[pos + 1] << 8));
}

/// A PDU of an opcode and 16-bit little-endian fields.
inline Bytes requestPdu(std::uint8_t opcode, std::initializer_list<std::uint16_t> fields)
{
    Bytes pdu{opcode};
    for (std::uint16_t field : fields)
        putLe16(pdu, field);
    return pdu;
}

/// A UUID as ATT carries it: 2 bytes, or 16 bytes little-endian (the canonical
/// byte order reversed).
inline void putUuid(Bytes& out, const BTH_LE_UUID& uuid)
{
    if (uuid.IsShortUuid)
    {
        putLe16(out, uuid.Value.ShortUuid);
        return;
    }
    const GUID& g = uuid.Value.LongUuid;
    std::uint8_t canonical[16] = {
        static_cast<std::uint8_t>(g.Data1 >> 24), static_cast<std::uint8_t>(g.Data1 >> 16),
        static_cast<std::uint8_t>(g.Data1 >> 8),  static_cast<std::uint8_t>(g.Data1),
        static_cast<std::uint8_t>(g.Data2 >> 8),  static_cast<std::uint8_t>(g.Data2),
        static_cast<std::uint8_t>(g.Data3 >> 8),  static_cast<std::uint8_t>(g.Data3),
    };
    for (int i = 0; i < 8; ++i)
        canonical[8 + i] = g.Data4[i];
    for (int i = 15; i >= 0; --i)
        out.push_back(canonical[i]);
}

/// Reads a 2-byte or 16-byte ATT UUID at pos. False for any other size.
inline bool readUuid(const Bytes& in, std::size_t pos, std::size_t size, BTH_LE_UUID& uuid)
{
    uuid = BTH_LE_UUID{};
    if (size == 2)
    {
        uuid.IsShortUuid = TRUE;
        uuid.Value.ShortUuid = le16(in, pos);
        return true;
    }
    if (size != 16)
        return false;
    std::uint8_t c[16];
    for (int i = 0; i < 16; ++i)
        c[i] = in[pos + 15 - i];
    GUID& g = uuid.Value.LongUuid;
    g.Data1 = (static_cast<DWORD>(c[0]) << 24) | (static_cast<DWORD>(c[1]) << 16) |
              (static_cast<DWORD>(c[2]) << 8) | c[3];
    g.Data2 = static_cast<WORD>((c[4] << 8) | c[5]);
    g.Data3 = static_cast<WORD>((c[6] << 8) | c[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = c[8 + i];
    return true;
}

inline BTH_LE_UUID shortUuid(std::uint16_t value)
{
    BTH_LE_UUID uuid{};
    uuid.IsShortUuid = TRUE;
    uuid.Value.ShortUuid = value;
    return uuid;
}

inline bool sameUuid(const BTH_LE_UUID& a, const BTH_LE_UUID& b)
{
    if (a.IsShortUuid != b.IsShortUuid)
        return false;
    return a.IsShortUuid ? a.Value.ShortUuid == b.Value.ShortUuid : a.Value.LongUuid == b.Value.LongUuid;
}

/// The HRESULT of an ATT Error Response code.
inline HRESULT attErrorResult(std::uint8_t code)
{
    return static_cast<HRESULT>(0x80650000u | code);
}

} // namespace ble
} // namespace platform
} // namespace trevalk
