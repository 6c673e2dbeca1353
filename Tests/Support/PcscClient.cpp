// The only test unit that sees pcsc-lite's headers (see PcscClient.h).
#include "PcscClient.h"

#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace trevalk
{
namespace test
{

// Each constant takes its value from pcsc-lite's macro here, so the header can give tests plain
// long and unsigned long values without including pcsc-lite's headers.
const long PcscClient::kSuccess = SCARD_S_SUCCESS;
const long PcscClient::kTimeout = SCARD_E_TIMEOUT;
const long PcscClient::kCancelled = SCARD_E_CANCELLED;
const long PcscClient::kUnknownReader = SCARD_E_UNKNOWN_READER;
const long PcscClient::kNoSmartcard = SCARD_E_NO_SMARTCARD;
const long PcscClient::kRemovedCard = SCARD_W_REMOVED_CARD;
const long PcscClient::kProtoMismatch = SCARD_E_PROTO_MISMATCH;
const long PcscClient::kInsufficientBuffer = SCARD_E_INSUFFICIENT_BUFFER;
const long PcscClient::kNoService = SCARD_E_NO_SERVICE;
const long PcscClient::kNotTransacted = SCARD_E_NOT_TRANSACTED;
const long PcscClient::kCommError = SCARD_F_COMM_ERROR;
const long PcscClient::kResetCard = SCARD_W_RESET_CARD;
const unsigned long PcscClient::kStateUnaware = SCARD_STATE_UNAWARE;
const unsigned long PcscClient::kStateChanged = SCARD_STATE_CHANGED;
const unsigned long PcscClient::kStateEmpty = SCARD_STATE_EMPTY;
const unsigned long PcscClient::kStatePresent = SCARD_STATE_PRESENT;
const unsigned long PcscClient::kStateMute = SCARD_STATE_MUTE;
const unsigned long PcscClient::kStateUnavailable = SCARD_STATE_UNAVAILABLE;
const unsigned long PcscClient::kProtocolT0 = SCARD_PROTOCOL_T0;
const unsigned long PcscClient::kProtocolT1 = SCARD_PROTOCOL_T1;
const unsigned long PcscClient::kLeaveCard = SCARD_LEAVE_CARD;
const unsigned long PcscClient::kResetCardAction = SCARD_RESET_CARD;
const unsigned long PcscClient::kUnpowerCard = SCARD_UNPOWER_CARD;
const unsigned long PcscClient::kAttrAtrString = SCARD_ATTR_ATR_STRING;

PcscClient::PcscClient()
{
    SCARDCONTEXT context = 0;
    // A failed context throws, so a constructed client always holds a context for the other calls
    // and the destructor to use.
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardEstablishContext: " + text(result));
    // The handle is kept as std::intptr_t so the header needs no SCARDCONTEXT type. Each call
    // casts it back.
    mContext = static_cast<std::intptr_t>(context);
}

PcscClient::~PcscClient()
{
    // A nonzero mCard means a card is still connected. It is disconnected while its context still
    // exists, and only then is the context released.
    if (mCard != 0)
        SCardDisconnect(static_cast<SCARDHANDLE>(mCard), SCARD_LEAVE_CARD);
    SCardReleaseContext(static_cast<SCARDCONTEXT>(mContext));
}

PcscClient::Bytes PcscClient::commandWithData(std::size_t n)
{
    // For example, n = 3 gives 00 D6 00 00 03 00 01 02. n = 300 gives 00 D6 00 00 00 01 2C,
    // followed by data bytes 00 to FF and then 00 to 2B.
    Bytes command = {0x00, 0xD6, 0x00, 0x00};
    if (n > 255)
    {
        command.push_back(0x00);
        command.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    // Both forms end the length with the low byte. The data bytes, like this byte, wrap modulo
    // 256.
    command.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        command.push_back(static_cast<std::uint8_t>(i));
    return command;
}

std::string PcscClient::text(long code)
{
    return pcsc_stringify_error(code);
}

long PcscClient::listReaders(std::vector<std::string>& names)
{
    // names is cleared first, so on any failure it comes back empty.
    names.clear();
    DWORD length = 0;
    // The first call passes no buffer and only asks for the size of the list. The second call
    // fills a buffer of that size.
    LONG result = SCardListReaders(static_cast<SCARDCONTEXT>(mContext), nullptr, nullptr, &length);
    if (result != SCARD_S_SUCCESS)
        return result;
    std::string buffer(length, '\0');
    result = SCardListReaders(static_cast<SCARDCONTEXT>(mContext), nullptr, &buffer[0], &length);
    if (result != SCARD_S_SUCCESS)
        return result;
    // The list is a run of NUL-terminated names ended by an empty name. The loop stops at that
    // empty name or at the buffer's end, so "A\0B\0\0" yields A and B.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';)
    {
        const std::string name(buffer.c_str() + at);
        names.push_back(name);
        at += name.size() + 1;
    }
    return result;
}

long PcscClient::getStatusChange(const std::string& reader, unsigned long currentState,
                                 unsigned long timeoutMs, ReaderState& state)
{
    SCARD_READERSTATE record{};
    record.szReader = reader.c_str();
    record.dwCurrentState = currentState;
    const LONG result = SCardGetStatusChange(static_cast<SCARDCONTEXT>(mContext), timeoutMs, &record, 1);
    state.eventState = record.dwEventState;
    // cbAtr is clamped to the array's size, so a larger count cannot read past rgbAtr.
    state.atr.assign(record.rgbAtr, record.rgbAtr + std::min<DWORD>(record.cbAtr, sizeof record.rgbAtr));
    return result;
}

long PcscClient::waitForState(const std::string& reader, unsigned long wanted, unsigned long timeoutMs,
                              ReaderState& state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // With the unaware state, the first call returns at once with the reader's present state.
    // Later rounds pass the last seen state, so each call blocks until that state changes.
    unsigned long current = SCARD_STATE_UNAWARE;
    for (;;)
    {
        // The time left is recomputed each round, so all the calls together stay within timeoutMs.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return SCARD_E_TIMEOUT;
        const long result = getStatusChange(reader, current, static_cast<unsigned long>(left.count()), state);
        if (result != SCARD_S_SUCCESS)
            return result;
        // Every bit of wanted must be set. For example, with wanted = present and a reported empty
        // reader, the loop waits again from empty.
        if ((state.eventState & wanted) == wanted)
            return result;
        // The changed flag is cleared so the state passed back describes the reader and not the
        // event.
        current = state.eventState & ~static_cast<unsigned long>(SCARD_STATE_CHANGED);
    }
}

long PcscClient::cancel()
{
    return SCardCancel(static_cast<SCARDCONTEXT>(mContext));
}

long PcscClient::connect(const std::string& reader, unsigned long protocols, unsigned long& activeProtocol)
{
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG result = SCardConnect(static_cast<SCARDCONTEXT>(mContext), reader.c_str(), SCARD_SHARE_SHARED,
                                     protocols, &card, &active);
    // mCard and mProtocol change only on success. activeProtocol is written either way and starts
    // at 0.
    if (result == SCARD_S_SUCCESS)
    {
        mCard = static_cast<std::intptr_t>(card);
        mProtocol = active;
    }
    activeProtocol = active;
    return result;
}

long PcscClient::connectWhenPresent(const std::string& reader, unsigned long protocols,
                                    unsigned long timeoutMs, unsigned long& activeProtocol)
{
    ReaderState state;
    const long result = waitForState(reader, SCARD_STATE_PRESENT, timeoutMs, state);
    if (result != SCARD_S_SUCCESS)
        return result;
    return connect(reader, protocols, activeProtocol);
}

long PcscClient::reconnect(unsigned long protocols, unsigned long initialization,
                           unsigned long& activeProtocol)
{
    DWORD active = 0;
    const LONG result = SCardReconnect(static_cast<SCARDHANDLE>(mCard), SCARD_SHARE_SHARED, protocols,
                                       initialization, &active);
    // The handle stays the same; only the protocol that transmit uses follows the new connection.
    if (result == SCARD_S_SUCCESS)
        mProtocol = active;
    activeProtocol = active;
    return result;
}

long PcscClient::disconnect(unsigned long disposition)
{
    const LONG result = SCardDisconnect(static_cast<SCARDHANDLE>(mCard), disposition);
    // mCard is cleared whatever the result, so the destructor does not disconnect the handle a
    // second time.
    mCard = 0;
    return result;
}

long PcscClient::status(std::string& reader, unsigned long& state, unsigned long& protocol, Bytes& atr)
{
    // The buffers have pcsc-lite's maximum sizes. The reader name is copied as a NUL-terminated
    // string and the ATR by its reported length.
    char name[MAX_READERNAME];
    DWORD nameLength = sizeof name;
    DWORD cardState = 0;
    DWORD cardProtocol = 0;
    BYTE answer[MAX_ATR_SIZE];
    DWORD answerLength = sizeof answer;
    const LONG result = SCardStatus(static_cast<SCARDHANDLE>(mCard), name, &nameLength, &cardState,
                                    &cardProtocol, answer, &answerLength);
    if (result != SCARD_S_SUCCESS)
        return result;
    reader = name;
    state = cardState;
    protocol = cardProtocol;
    atr.assign(answer, answer + answerLength);
    return result;
}

long PcscClient::transmit(const Bytes& command, Bytes& response, std::size_t receiveRoom)
{
    // Any protocol other than T0 uses the T1 header, including 0 before a connect.
    const SCARD_IO_REQUEST* pci = mProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // The response is first sized to the receive room, then shrunk to the length received, or
    // emptied when the call fails.
    response.assign(receiveRoom, 0);
    DWORD length = static_cast<DWORD>(receiveRoom);
    const LONG result = SCardTransmit(static_cast<SCARDHANDLE>(mCard), pci, command.data(),
                                      static_cast<DWORD>(command.size()), nullptr, response.data(), &length);
    response.resize(result == SCARD_S_SUCCESS ? length : 0);
    return result;
}

long PcscClient::getAttrib(unsigned long id, Bytes& value)
{
    BYTE buffer[MAX_BUFFER_SIZE];
    DWORD length = sizeof buffer;
    const LONG result = SCardGetAttrib(static_cast<SCARDHANDLE>(mCard), id, buffer, &length);
    // On failure, value comes back empty rather than holding the untouched buffer.
    value.assign(buffer, buffer + (result == SCARD_S_SUCCESS ? length : 0));
    return result;
}

} // namespace test
} // namespace trevalk
