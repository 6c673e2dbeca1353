// The reader with one slot whose card is the token's secure element.
#pragma once

#include "Smartcard/SmartcardReader.h"
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

#include <memory>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
class IWQToken;
}

/// Holds no state but its token, which it takes from the token manager on
/// first need and keeps for its life. Not locked: its caller (the driver's
/// internal reader) calls it from one thread at a time.
class VantixSmartcardReaderImpl : public SmartcardReader
{
public:
    VantixSmartcardReaderImpl();
    ~VantixSmartcardReaderImpl() override;

    VantixSmartcardReaderImpl(const VantixSmartcardReaderImpl&) = delete;
    VantixSmartcardReaderImpl& operator=(const VantixSmartcardReaderImpl&) = delete;

    /// Without a token taken yet: no card, and nothing is sent. Otherwise
    /// powers the secure element on and returns its answer-to-reset; a token
    /// error is logged at error priority and gives no card. A malformed
    /// answer-to-reset throws the parser's exception.
    SlotStatus getSlotStatus() override;
    /// Opens a connection over the token; the connection powers the card on.
    /// NotSupportedException "TVWQToken was not created" without a token;
    /// the connection's errors pass through.
    Poco::SharedPtr<SmartcardConnection> connectToSmartcard() override;
    /// Not offered: NotSupportedException with an empty message.
    Poco::SharedPtr<SmartcardConnection> connectToReader() override;

    /// The reader's token, taken from the token manager if it has none yet;
    /// once taken it is never replaced. NotSupportedException "TVWQToken was
    /// not created" when the manager holds none.
    virtual std::shared_ptr<Vantix::IWQToken> instanceToken();

private:
    Logger mLogger;
    std::shared_ptr<Vantix::IWQToken> mToken;
};

} // namespace Smartcard
} // namespace trevalk
