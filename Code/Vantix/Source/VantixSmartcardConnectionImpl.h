// The connection to the token's secure element.
#pragma once

#include "Smartcard/SmartcardReader.h"
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

#include <functional>
#include <memory>
#include <mutex>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
class IWQToken;
}

/// A connection is created open (its constructor powers the card on) or not
/// at all. close() powers the card off and reset() powers it on again; a
/// closed connection refuses transceive but accepts reset and close. Every
/// token error comes out as InternalErrorException with the token's message.
///
/// Not locked: its caller (the driver's internal reader) calls it from one
/// thread at a time. The transaction lock is the only lock; a transaction
/// holds it from its creation until it is closed.
///
/// Its owners hold it through a std::shared_ptr, so that a transaction can
/// share that ownership (getTransaction needs it); open() gives the
/// Poco::SharedPtr through which the reader's callers hold a connection.
class VantixSmartcardConnectionImpl : public SmartcardReader::SmartcardConnection,
                                      public std::enable_shared_from_this<VantixSmartcardConnectionImpl>
{
public:
    /// A new connection over token, held through a Poco::SharedPtr whose
    /// copies share one ownership with the connection's transactions. The
    /// constructor's errors pass through.
    static Poco::SharedPtr<SmartcardConnection> open(const std::shared_ptr<Vantix::IWQToken>& token);

    /// Powers the card on; a failed power-on fails the constructor with its
    /// exception (then nothing is left to power off).
    explicit VantixSmartcardConnectionImpl(std::shared_ptr<Vantix::IWQToken> token);
    /// Sends one more power-off, open or not; never throws.
    ~VantixSmartcardConnectionImpl() override;

    VantixSmartcardConnectionImpl(const VantixSmartcardConnectionImpl&) = delete;
    VantixSmartcardConnectionImpl& operator=(const VantixSmartcardConnectionImpl&) = delete;

    /// Powers the card off, also when already closed. The connection counts
    /// as closed afterwards even when the power-off fails; the failure is
    /// still thrown.
    void close() override;
    bool isClosed() const override;
    /// powerCycle(): power-off first when open, then power-on; the new
    /// answer-to-reset.
    iso7816::Atr reset() override;
    /// Relays command to the card (token transmit, no time limit).
    /// InvalidStateException "connection already closed" when closed, with
    /// nothing sent; a response of fewer than 2 bytes throws the response's
    /// InvalidParameterException.
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;
    /// 1 from the start of a power-on until it succeeds, 0 after a successful one.
    int getSmartcardStatus() override;
    /// A transaction that shares the ownership of this connection; waits
    /// while another thread's transaction is open. The calling thread may
    /// open more while it holds one. Throws std::bad_weak_ptr when this
    /// connection is not owned through a std::shared_ptr.
    Poco::SharedPtr<Transaction> getTransaction() override;

    /// Off (if open), then on; the new answer-to-reset.
    virtual iso7816::Atr powerCycle();
    /// Status 1, token power-on, open, status 0, then parses the
    /// answer-to-reset (its parse error passes through, open all the same).
    virtual iso7816::Atr powerOn();
    /// Token power-off, then closed; after a token error it stays as it was.
    virtual void powerOff();

private:
    /// Runs one token command. A token error (IWQToken::Exception or
    /// WQCommunicationException) leaves as InternalErrorException with the
    /// token error's message, after the line "InternalErrorException: " +
    /// message at priority 7; every other exception passes unchanged.
    void callToken(const std::function<void()>& command) const;

    Logger mLogger;
    std::shared_ptr<Vantix::IWQToken> mToken;
    bool mOpened;
    std::shared_ptr<std::recursive_mutex> mTransactionLock;
    int mStatus;
};

} // namespace Smartcard
} // namespace trevalk
