// What a simulated token does with the link: the hook for the token's own
// behaviour (reassembling chunks, answering command frames, the secure session,
// the secure element).
#pragma once

#include "sim/Uuid.h"

namespace trevalk
{
namespace Simulator
{

class TokenPeripheral;

/// All calls come on the token's own thread, one at a time, in the order the
/// events happened; a behaviour needs no locking of its own. It answers with
/// TokenPeripheral::notify and may use the range and fault calls from there.
class TokenBehaviour
{
public:
    virtual ~TokenBehaviour();

    /// One value the host wrote to the write characteristic (already acknowledged,
    /// unless a fault withheld the acknowledgement).
    virtual void onWrite(TokenPeripheral& token, const Bytes& value) = 0;
    /// A host connected and spoke (an enumeration probe that connects and
    /// closes at once is not reported).
    virtual void onConnected(TokenPeripheral& token);
    /// A host connection ended (the host closed it, or the token left range).
    virtual void onDisconnected(TokenPeripheral& token);
    /// A host switched notifications of the notify characteristic on or off.
    virtual void onSubscriptionChanged(TokenPeripheral& token, bool subscribed);
};

} // namespace Simulator
} // namespace trevalk
