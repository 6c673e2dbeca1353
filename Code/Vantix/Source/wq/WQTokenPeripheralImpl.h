// The peripheral of one token as the manager's scan creates and updates it.
#pragma once

#include "wq/WQTokenProtocol.h"

#include <mutex>
#include <string>
#include <vector>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// Created and changed on the detector's service thread; the delegate list is
/// locked, so sockets may add and remove themselves from any thread.
class WQTokenPeripheralImpl : public WQTokenPeripheral
{
public:
    explicit WQTokenPeripheralImpl(const std::string& devicePath);
    ~WQTokenPeripheralImpl() override;

    std::string name() const override;
    std::string mac() const override;
    bool isConnected() const override;
    void addDelegate(Delegate* delegate) override;
    void removeDelegate(Delegate* delegate) override;

    /// The device interface path of the token's GATT service.
    std::string devicePath() const;
    void setName(const std::string& name);
    void setMac(const std::string& mac);
    /// Stores the flag, then calls didChangeState on every delegate in
    /// registration order, on the calling thread, with the list locked.
    void setConnected(bool connected);
    /// Stores the flag and tells no delegate: puts back the flag of a
    /// change whose report did not go out, or stores one that the delegates
    /// have heard already.
    void restoreConnected(bool connected);
    /// Whether a disconnect is owed to the manager's delegate: one was read
    /// and its report did not go out. The next scan reports it whatever the
    /// device reads then (a lost link reads disconnected only once), to the
    /// delegate alone when the device reads connected: the delegates of the
    /// peripheral heard it when it was read.
    bool disconnectOwed() const;
    void setDisconnectOwed(bool owed);

private:
    mutable std::recursive_mutex mMutex;
    std::string mName;
    std::string mMac;
    const std::string mDevicePath;
    bool mConnected;
    bool mDisconnectOwed;
    std::vector<Delegate*> mDelegates;
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
