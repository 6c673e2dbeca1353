#include "wq/WQTokenPeripheralImpl.h"

#include <algorithm>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

WQTokenPeripheralImpl::WQTokenPeripheralImpl(const std::string& devicePath)
    : mDevicePath(devicePath), mConnected(false), mDisconnectOwed(false)
{
}

WQTokenPeripheralImpl::~WQTokenPeripheralImpl() {}

std::string WQTokenPeripheralImpl::name() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mName;
}

std::string WQTokenPeripheralImpl::mac() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMac;
}

bool WQTokenPeripheralImpl::isConnected() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConnected;
}

std::string WQTokenPeripheralImpl::devicePath() const
{
    return mDevicePath;
}

void WQTokenPeripheralImpl::setName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mName = name;
}

void WQTokenPeripheralImpl::setMac(const std::string& mac)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMac = mac;
}

void WQTokenPeripheralImpl::addDelegate(Delegate* delegate)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDelegates.push_back(delegate);
}

void WQTokenPeripheralImpl::removeDelegate(Delegate* delegate)
{
    // Waits for a setConnected in progress on another thread, so the delegate
    // (a socket being destroyed) is never called once this returns.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDelegates.erase(std::remove(mDelegates.begin(), mDelegates.end(), delegate), mDelegates.end());
}

void WQTokenPeripheralImpl::setConnected(bool connected)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnected = connected;
    // A copy, so that a delegate may add or remove delegates while it is called;
    // one that a delegate removed on this thread is not called any more (it
    // may be gone).
    const std::vector<Delegate*> delegates = mDelegates;
    for (Delegate* delegate : delegates)
        if (std::find(mDelegates.begin(), mDelegates.end(), delegate) != mDelegates.end())
            delegate->didChangeState(*this);
}

void WQTokenPeripheralImpl::restoreConnected(bool connected)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnected = connected;
}

bool WQTokenPeripheralImpl::disconnectOwed() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDisconnectOwed;
}

void WQTokenPeripheralImpl::setDisconnectOwed(bool owed)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDisconnectOwed = owed;
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
