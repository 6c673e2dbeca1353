// One command/reply exchange with a token.
#pragma once

#include "wq/device/private/WQTokenCommand.h"
#include <trevalk/Logger.h>

#include <cstdint>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQSocket;

/// No lock of its own: the token's users keep their exchanges apart.
class WQSyncTransaction
{
public:
    /// The socket is not owned; the token that owns both keeps it alive.
    explicit WQSyncTransaction(IWQSocket& socket);

    /// Sends command and waits up to timeoutMs (INFINITE: until a reply or a
    /// disconnect) for the reply, parsed into reply. Throws
    /// WQCommunicationException "can't send data", "no response from token" or
    /// "inavlid package", and IWQToken::Exception for a non-zero status.
    void execute(const WQTokenCommand& command, WQTokenCommandReply& reply, std::uint32_t timeoutMs);

    /// The text of a reply status: "Unknown command" for 1 ... "FileSystem
    /// error" for 11, "Unknown status" for 0 and 12 to 255.
    static const char* statusText(std::uint8_t status);

private:
    Logger mLogger;
    IWQSocket* mSocket;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
