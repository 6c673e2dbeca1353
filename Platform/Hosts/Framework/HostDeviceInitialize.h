// The framework's set-up object of the one device node.
#pragma once

#include "comserver.h"
#include "wudfddi.h"

#include <atomic>

namespace trevalk::platform::framework
{
/// Records what the driver asks for its device while it adds it.
class HostDeviceInitialize : public com::ComObject<IWDFDeviceInitialize>
{
public:
    STDMETHODIMP_(void) SetPowerPolicyOwnership(BOOL fTrue) override { m_powerPolicyOwner = fTrue != FALSE; }

    bool powerPolicyOwner() const { return m_powerPolicyOwner; }

private:
    std::atomic<bool> m_powerPolicyOwner{false};
};
} // namespace trevalk::platform::framework
