/*
 * Takes the shared recursive lock when built and gives it back on the first close or at
 * destruction, whichever comes first. mHolding records whether the lock is still held, so that
 * each lock is matched by exactly one unlock. isClosed and transceive go straight to the shared
 * connection, which the transaction keeps alive.
 */
#include "VantixSmartcardConnectionTransactionImpl.h"

#include <trevalk/Log.h>

#include <utility>

namespace trevalk
{
namespace Smartcard
{

VantixSmartcardConnectionTransactionImpl::VantixSmartcardConnectionTransactionImpl(
    std::shared_ptr<SmartcardReader::SmartcardConnection> connection,
    std::shared_ptr<std::recursive_mutex> lock)
    : mLogger("trevalk.Smartcard.Reader.Vantix"), mConnection(std::move(connection)),
      mTransactionLock(std::move(lock)), mHolding(false)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionTransactionImpl::"
                                   "VantixSmartcardConnectionTransactionImpl");
    // Blocks here while another thread's transaction holds the lock; mHolding turns true only once
    // the lock is held.
    mTransactionLock->lock();
    mHolding = true;
}

VantixSmartcardConnectionTransactionImpl::~VantixSmartcardConnectionTransactionImpl()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionTransactionImpl::~"
                                   "VantixSmartcardConnectionTransactionImpl");
    close();
}

void VantixSmartcardConnectionTransactionImpl::close()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionTransactionImpl::close");
    // The flag stops a second unlock, which on a recursive mutex would drop a count this
    // transaction never took.
    if (!mHolding)
        return;
    mHolding = false;
    mTransactionLock->unlock();
}

bool VantixSmartcardConnectionTransactionImpl::isClosed() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixSmartcardConnectionTransactionImpl::isClosed");
    TREVALK_RETURN(mLogger, "bool", mConnection->isClosed());
}

iso7816::ResponseApdu
VantixSmartcardConnectionTransactionImpl::transceive(const iso7816::CommandApdu& command)
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::VantixSmartcardConnectionTransactionImpl::transceive");
    TREVALK_RETURN(mLogger, "iso7816::ResponseApdu", mConnection->transceive(command));
}

} // namespace Smartcard
} // namespace trevalk
