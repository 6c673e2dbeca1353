// Exclusive use of a connection to the token's secure element.
#pragma once

#include "Smartcard/SmartcardReader.h"
#include <trevalk/Logger.h>

#include <memory>
#include <mutex>

namespace trevalk
{
namespace Smartcard
{

/// Holds the connection's transaction lock from its construction until it is
/// closed or destroyed, whichever comes first, and keeps the connection
/// alive. Close it on the thread that created it (the lock belongs to that
/// thread).
class VantixSmartcardConnectionTransactionImpl : public SmartcardReader::SmartcardConnection::Transaction
{
public:
    /// Takes lock, waiting while another thread holds it; the thread that
    /// holds it takes it again at once. connection shares its owner's
    /// ownership.
    VantixSmartcardConnectionTransactionImpl(std::shared_ptr<SmartcardReader::SmartcardConnection> connection,
                                             std::shared_ptr<std::recursive_mutex> lock);
    /// Closes, then lets go of the connection.
    ~VantixSmartcardConnectionTransactionImpl() override;

    VantixSmartcardConnectionTransactionImpl(const VantixSmartcardConnectionTransactionImpl&) = delete;
    VantixSmartcardConnectionTransactionImpl&
    operator=(const VantixSmartcardConnectionTransactionImpl&) = delete;

    /// Gives the lock back the first time; later calls do nothing.
    void close() override;
    /// Whether the connection is closed: a closed transaction on an open
    /// connection answers false.
    bool isClosed() const override;
    /// The connection's transceive, whether or not the lock is still held.
    iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) override;

private:
    Logger mLogger;
    std::shared_ptr<SmartcardReader::SmartcardConnection> mConnection;
    std::shared_ptr<std::recursive_mutex> mTransactionLock;
    bool mHolding;
};

} // namespace Smartcard
} // namespace trevalk
