// A PC/SC client over pcsc-lite's client library for the tests that run a
// pcscd: one context and at most one card handle, in plain types, so that a
// test needs none of pcsc-lite's headers (their DWORD is 64 bits wide and
// their wintypes.h collides with the platform's). Results are pcsc-lite's
// codes; text() gives pcsc-lite's words for one. Not thread-safe, except
// cancel(), which may be called from another thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

class PcscClient
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // pcsc-lite's values of the codes and flags the tests check.
    static const long kSuccess, kTimeout, kCancelled, kUnknownReader, kNoSmartcard, kRemovedCard,
        kProtoMismatch, kInsufficientBuffer, kNoService, kNotTransacted, kCommError, kResetCard;
    static const unsigned long kStateUnaware, kStateChanged, kStateEmpty, kStatePresent, kStateMute,
        kStateUnavailable;
    static const unsigned long kProtocolT0, kProtocolT1;
    static const unsigned long kLeaveCard, kResetCardAction, kUnpowerCard;
    static const unsigned long kAttrAtrString;

    /// Establishes a system-scope context with the pcscd that
    /// PCSCLITE_CSOCK_NAME names; throws std::runtime_error with the reason.
    PcscClient();
    ~PcscClient();
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    /// UPDATE BINARY (00 D6 00 00) with n data bytes 00 01 02 ...: the short
    /// form up to 255 bytes, the extended form (00 and two length bytes) above.
    static Bytes commandWithData(std::size_t n);

    /// pcsc-lite's text for a result code.
    static std::string text(long code);

    /// The readers pcscd lists (none: kNoReadersAvailable's empty list).
    long listReaders(std::vector<std::string>& names);

    /// A reader's state after SCardGetStatusChange from currentState.
    struct ReaderState
    {
        unsigned long eventState = 0;
        Bytes atr;
    };
    long getStatusChange(const std::string& reader, unsigned long currentState, unsigned long timeoutMs,
                         ReaderState& state);
    /// Waits (up to timeoutMs in all) until the reader's state has every bit
    /// of wanted; kTimeout when it does not come.
    long waitForState(const std::string& reader, unsigned long wanted, unsigned long timeoutMs,
                      ReaderState& state);
    /// Ends a getStatusChange that waits on another thread.
    long cancel();

    /// Waits (up to timeoutMs) for a card in the reader, then connects to it
    /// as connect() does.
    long connectWhenPresent(const std::string& reader, unsigned long protocols, unsigned long timeoutMs,
                            unsigned long& activeProtocol);
    /// Connects (shared) to the card in the reader with one of protocols.
    long connect(const std::string& reader, unsigned long protocols, unsigned long& activeProtocol);
    long reconnect(unsigned long protocols, unsigned long initialization, unsigned long& activeProtocol);
    long disconnect(unsigned long disposition);
    /// The connected card's reader name, state, protocol and answer-to-reset.
    long status(std::string& reader, unsigned long& state, unsigned long& protocol, Bytes& atr);
    /// Sends a command APDU with the connected protocol; the response gets
    /// at most receiveRoom bytes.
    long transmit(const Bytes& command, Bytes& response, std::size_t receiveRoom = 65538);
    /// The connected reader's attribute id (SCardGetAttrib).
    long getAttrib(unsigned long id, Bytes& value);

private:
    std::intptr_t mContext = 0;
    std::intptr_t mCard = 0;
    unsigned long mProtocol = 0;
};

} // namespace test
} // namespace trevalk
