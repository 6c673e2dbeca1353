/*
 * Presents the token's secure element as the one card of a single-slot reader. instanceToken
 * fetches the token from the token manager and caches it in mToken. connectToSmartcard goes
 * through instanceToken and hands the token to a new connection. getSlotStatus only uses a token
 * that is already cached, and powers the element on to read its answer-to-reset. Direct reader
 * connections are refused.
 */
#include "VantixSmartcardReaderImpl.h"

#include "VantixSmartcardConnectionImpl.h"
#include "wq/VantixException.h"
#include "wq/WQTokenManager.h"
#include "wq/device/IWQToken.h"
#include <trevalk/Log.h>

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{

VantixSmartcardReaderImpl::VantixSmartcardReaderImpl() : mLogger("trevalk.Smartcard.Reader.Vantix")
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixSmartcardReaderImpl::VantixSmartcardReaderImpl");
}

VantixSmartcardReaderImpl::~VantixSmartcardReaderImpl()
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixSmartcardReaderImpl::~VantixSmartcardReaderImpl");
}

std::shared_ptr<Vantix::IWQToken> VantixSmartcardReaderImpl::instanceToken()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardReaderImpl::instanceToken");
    // The manager is asked again on each call until it gives a token; after that the cached one is
    // returned.
    if (!mToken)
        mToken = Vantix::WQTokenManager::instance().getToken();
    if (!mToken)
        TREVALK_THROW(mLogger, 7, trevalk::NotSupportedException, "NotSupportedException",
                      "TVWQToken was not created");
    TREVALK_RETURN(mLogger, "std::shared_ptr<Vantix::IWQToken>", mToken);
}

SmartcardReader::SlotStatus VantixSmartcardReaderImpl::getSlotStatus()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardReaderImpl::getSlotStatus");
    // The lambda lets each early return still pass through the single logging line below.
    const SlotStatus status = [this]
    {
        // Only a reader that has connected once knows its token; the manager is not asked here.
        if (!mToken)
            return SlotStatus();

        std::vector<std::uint8_t> atr;
        try
        {
            // Powers the element on at every call, whether or not a connection already has it
            // open.
            mToken->powerOn(atr);
        }
        catch (const Vantix::VantixException& e)
        {
            TREVALK_LOG(mLogger, 3, "Can't turn power on secure element ( " + e.getMessage() + ") ");
            return SlotStatus();
        }
        return SlotStatus(iso7816::Atr::Create(atr.data(), atr.size()));
    }();
    // A slot status shows as its card state.
    TREVALK_LOG(mLogger, 8, returnLine("SmartcardReader::SlotStatus", "status", status.getCardState()));
    return status;
}

Poco::SharedPtr<SmartcardReader::SmartcardConnection> VantixSmartcardReaderImpl::connectToSmartcard()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardReaderImpl::connectToSmartcard");
    // instanceToken runs before the connection is built, so a missing token throws before any
    // power-on.
    TREVALK_RETURN(mLogger, "Poco::SharedPtr<SmartcardReader::SmartcardConnection>",
                   VantixSmartcardConnectionImpl::open(instanceToken()));
}

Poco::SharedPtr<SmartcardReader::SmartcardConnection> VantixSmartcardReaderImpl::connectToReader()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardReaderImpl::connectToReader");
    TREVALK_THROW(mLogger, 7, trevalk::NotSupportedException, "NotSupportedException", "");
}

} // namespace Smartcard
} // namespace trevalk
