#include "VantixSmartcardConnectionImpl.h"

#include "Foundation/StringFunctions.h"
#include "VantixSmartcardConnectionTransactionImpl.h"
#include "wq/VantixException.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Log.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace trevalk
{
namespace Smartcard
{

namespace
{
std::string addressText(const void* object)
{
    return "this: 0x" + encodeHexNumber(reinterpret_cast<std::uintptr_t>(object), 1, HexCase::Lower);
}

/// What the reader's callers hold: Poco::SharedPtr cannot hand out further
/// pointers that share its count, so it owns this handle, and the handle
/// and every transaction share the connection through one std::shared_ptr.
/// The connection is destroyed (and powers the card off) when the caller's
/// last pointer and the last transaction have let go.
class SharedConnection : public SmartcardReader::SmartcardConnection
{
public:
    explicit SharedConnection(std::shared_ptr<VantixSmartcardConnectionImpl> connection)
        : mConnection(std::move(connection))
    {
    }

    void close() override { mConnection->close(); }
    bool isClosed() const override { return mConnection->isClosed(); }
    iso7816::Atr reset() override { return mConnection->reset(); }
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override
    {
        return mConnection->transceive(command);
    }
    int getSmartcardStatus() override { return mConnection->getSmartcardStatus(); }
    Poco::SharedPtr<Transaction> getTransaction() override { return mConnection->getTransaction(); }

private:
    std::shared_ptr<VantixSmartcardConnectionImpl> mConnection;
};
} // namespace

Poco::SharedPtr<SmartcardReader::SmartcardConnection>
VantixSmartcardConnectionImpl::open(const std::shared_ptr<Vantix::IWQToken>& token)
{
    return Poco::SharedPtr<SmartcardConnection>(
        new SharedConnection(std::make_shared<VantixSmartcardConnectionImpl>(token)));
}

VantixSmartcardConnectionImpl::VantixSmartcardConnectionImpl(std::shared_ptr<Vantix::IWQToken> token)
    : mLogger("trevalk.Smartcard.Reader.Vantix"), mToken(std::move(token)), mOpened(false),
      mTransactionLock(std::make_shared<std::recursive_mutex>()), mStatus(1)
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixSmartcardConnectionImpl::VantixSmartcardConnectionImpl");
    TREVALK_LOG(mLogger, 8, addressText(this));
    powerOn();
}

VantixSmartcardConnectionImpl::~VantixSmartcardConnectionImpl()
{
    TREVALK_METHOD_TRACER(
        mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::~VantixSmartcardConnectionImpl");
    TREVALK_LOG(mLogger, 8, addressText(this));
    try
    {
        close();
    }
    catch (...)
    {
        // Already logged where it was thrown; a destructor lets nothing out.
    }
}

void VantixSmartcardConnectionImpl::callToken(const std::function<void()>& command) const
{
    try
    {
        command();
    }
    catch (const Vantix::VantixException& e)
    {
        // IWQToken::Exception (an error status) or WQCommunicationException (the link).
        throwLogged<InternalErrorException>(mLogger, 7, TREVALK_LOCATION, "InternalErrorException",
                                            e.getMessage());
    }
}

iso7816::Atr VantixSmartcardConnectionImpl::powerOn()
{
    mStatus = 1;
    std::vector<std::uint8_t> atr;
    callToken([&] { mToken->powerOn(atr); });
    mOpened = true;
    mStatus = 0;
    return iso7816::Atr::Create(atr.data(), atr.size());
}

void VantixSmartcardConnectionImpl::powerOff()
{
    callToken([&] { mToken->powerOff(); });
    mOpened = false;
}

iso7816::Atr VantixSmartcardConnectionImpl::powerCycle()
{
    if (!isClosed())
        powerOff();
    return powerOn();
}

void VantixSmartcardConnectionImpl::close()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::close");
    try
    {
        powerOff();
    }
    catch (...)
    {
        // A connection whose power-off failed would otherwise stay open for
        // good: the driver's internal reader refuses every later connect with
        // "already connected" while it holds an open connection, and its
        // disconnect keeps failing the same way. Closing is what the caller
        // asked for, so the connection counts as closed; the failure still
        // reaches the caller.
        mOpened = false;
        throw;
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

bool VantixSmartcardConnectionImpl::isClosed() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::isClosed");
    TREVALK_RETURN(mLogger, "bool", !mOpened);
}

iso7816::Atr VantixSmartcardConnectionImpl::reset()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::reset");
    TREVALK_RETURN(mLogger, "iso7816::Atr", powerCycle());
}

iso7816::ResponseApdu VantixSmartcardConnectionImpl::transceive(const iso7816::CommandApdu& command)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::transceive");
    if (isClosed())
        TREVALK_THROW(mLogger, 7, trevalk::InvalidStateException, "trevalk::InvalidStateException",
                      "connection already closed");

    const std::string encoded = command.serialize();
    const std::vector<std::uint8_t> request(encoded.begin(), encoded.end());
    std::vector<std::uint8_t> response;
    callToken([&] { mToken->transmit(request, response); });
    TREVALK_RETURN(mLogger, "iso7816::ResponseApdu", iso7816::ResponseApdu(response.data(), response.size()));
}

int VantixSmartcardConnectionImpl::getSmartcardStatus()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::getSmartcardStatus");
    TREVALK_RETURN(mLogger, "int", mStatus);
}

Poco::SharedPtr<SmartcardReader::SmartcardConnection::Transaction>
VantixSmartcardConnectionImpl::getTransaction()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionImpl::getTransaction");
    const Poco::SharedPtr<Transaction> transaction(
        new VantixSmartcardConnectionTransactionImpl(shared_from_this(), mTransactionLock));
    TREVALK_LOG_RETURN(mLogger, "Poco::SharedPtr<SmartcardReader::SmartcardConnection::Transaction>",
                       transaction);
    return transaction;
}

} // namespace Smartcard
} // namespace trevalk
