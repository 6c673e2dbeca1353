// The driver's one card reader.
#pragma once

#include "VantixReaderConfig.h"

#include "Smartcard/Atr.h"
#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include "Smartcard/SmartcardReader.h"

#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

#include <mutex>
#include <optional>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// Owns the reader built over the token and the open card connection; every
/// smart-card request reaches the card through it. Each operation holds the
/// object's lock from its first test to its last call (re-entrant; also
/// while the connection talks to the token, without a time limit), so the
/// connected test and the action it guards are one step. The configured
/// ForcedAtr replaces the card's answer-to-reset wherever one leaves this
/// object; it is read afresh on every call. Refusals are trevalk::Exception
/// "already connected" / "not connected" and InvalidParameterException
/// "unexpected reader configuration type", each logged first; other
/// failures of the reader, connection, factory, parser and Configurator pass
/// through. Any thread.
class InternalReader
{
public:
    /// The process's instance, created on first use and never destroyed
    /// (process exit does not close its connection); never null.
    static InternalReader* instance();

    /// Builds a reader over the active token, opens the card connection,
    /// resets the card and returns its answer-to-reset (or the forced one).
    /// Refused while connected. A failed connection step drops the new reader
    /// again (a connection left closed by an earlier reset stays) and leaves
    /// the object not connected; later failures keep the new connection.
    Smartcard::iso7816::Atr connect(Poco::SharedPtr<Smartcard::VantixReaderConfig> config);
    /// Closes the connection and drops connection and reader. They are
    /// dropped even when closing fails (that failure is logged and thrown
    /// after), so that the next connect starts over. Refused when not connected.
    void disconnect();
    /// The driver's teardown, before the token manager lets go of its
    /// tokens: closes an open connection as disconnect does (a failure is
    /// logged and not thrown), then drops connection and reader whatever
    /// state they are in, so that nothing over the driver's token outlives
    /// the driver. Afterwards the object is idle, as a new one.
    void release();
    /// Whether a connection is held and not closed.
    bool isConnected();
    /// The slot status, with the forced answer-to-reset in place of a present
    /// card's. While connected: the card's answer-to-reset of the current
    /// power-up, kept by connect and reset, and nothing is sent to the token
    /// (no card when that answer did not parse). Otherwise the reader's slot
    /// status, which powers the card on; without a reader: Poco's
    /// NullPointerException.
    Smartcard::SmartcardReader::SlotStatus getSlotStatus();
    /// Power-cycles the card; its answer-to-reset (or the forced one).
    Smartcard::iso7816::Atr reset();
    /// One command over the open connection; the card's response.
    Smartcard::iso7816::ResponseApdu transceive(const Smartcard::iso7816::CommandApdu& command);
    /// Write "start standby detector" / "stop standby detector" at debug
    /// priority; nothing else.
    void startStandbyDetector();
    void stopStandbyDetector();

    ~InternalReader();
    InternalReader(const InternalReader&) = delete;
    InternalReader& operator=(const InternalReader&) = delete;

private:
    InternalReader();

    bool connected() const;
    /// Throws the logged "not connected" refusal unless connected.
    void requireConnected() const;
    /// Resets the card over the connection and keeps its answer-to-reset.
    Smartcard::iso7816::Atr resetCard();
    /// The forced answer-to-reset rule applied to the card's atr.
    static Smartcard::iso7816::Atr applyForcedAtr(const Smartcard::iso7816::Atr& atr);

    Logger mLogger;
    std::recursive_mutex mLock;
    Poco::SharedPtr<Smartcard::SmartcardReader> mReader;
    Poco::SharedPtr<Smartcard::SmartcardReader::SmartcardConnection> mConnection;
    /// The card's own answer-to-reset of the connection's current power-up;
    /// empty without a connection and after a power-up that failed or whose
    /// answer did not parse.
    std::optional<Smartcard::iso7816::Atr> mCardAtr;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
