// The BLE socket that passes every message through the link cipher once one is set.
#pragma once

#include "wq/socket/bluetooth/WQLESocketToken.h"

#include <memory>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Encrypt
{
class IWQEncryption;
}

namespace Bluetooth
{

/// Without a cipher it behaves as WQLESocketToken. With one, send encrypts on
/// the caller's thread and deliver decrypts on the notification thread; the
/// cipher is swapped under the receive lock and used outside it.
class WQLESocketEncryption : public WQLESocketToken
{
public:
    explicit WQLESocketEncryption(WQTokenPeripheralImpl& peripheral);
    ~WQLESocketEncryption() override;

    /// Encrypts the message with the cipher, if there is one, and sends it.
    /// False, with nothing written, when the cipher cannot encrypt it.
    bool send(const Bytes& message) override;

    /// Replaces the cipher (null: messages go in the clear again); later
    /// messages in both directions use it.
    void setEncryption(std::unique_ptr<Encrypt::IWQEncryption> encryption);

protected:
    /// Decrypts the message with the cipher, if there is one; a message that
    /// does not decrypt is delivered empty, which a waiting receive refuses.
    void deliver(const Bytes& message) override;

private:
    std::shared_ptr<Encrypt::IWQEncryption> cipher();

    std::shared_ptr<Encrypt::IWQEncryption> mEncryption;
};

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
