// The framework's queue object.
#pragma once

#include "comserver.h"
#include "wudfddi.h"

namespace trevalk::platform::framework
{
/// A device's default queue: holds the driver's queue callback, to which the
/// host delivers the device's I/O control requests.
class HostQueue : public com::ComObject<IWDFIoQueue>
{
public:
    explicit HostQueue(com::ComPtr<IQueueCallbackDeviceIoControl> callback) : m_callback(std::move(callback))
    {
    }

    IQueueCallbackDeviceIoControl* callback() const { return m_callback.get(); }

private:
    com::ComPtr<IQueueCallbackDeviceIoControl> m_callback;
};
} // namespace trevalk::platform::framework
