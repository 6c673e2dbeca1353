#include "wq/WQTokenManager.h"

#include "wq/WQSetupApi.h"
#include "wq/WQTokenPeripheralImpl.h"
#include "wq/device/IWQToken.h"
#include "wq/device/private/WQTokenBuilderWithSK.h"
#include <trevalk/Log.h>

#include <cctype>
#include <ctime>
#include <list>
#include <set>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

namespace
{
constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 0;
} // namespace

WQTokenManager& WQTokenManager::instance()
{
    // Never destroyed: peripherals and the current token live as long as the process.
    static WQTokenManager* manager = new WQTokenManager();
    return *manager;
}

WQTokenManager::WQTokenManager() : mLogger("trevalk.Smartcard.Reader.WQTokenManager"), mDelegate(nullptr)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::WQTokenManager");
    TREVALK_LOG(mLogger, 6,
                "WQ MODULE VERSION ( " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
                    "." + std::to_string(kVersionPatch) + " )  " + "BUILD DATE ( " + __DATE__ + " " +
                    __TIME__ + " )");
}

WQTokenManager::~WQTokenManager() {}

std::unique_ptr<IWQToken> WQTokenManager::createTokenByPeripheral(WQTokenPeripheral& peripheral)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::createTokenByPeripheral");
    auto* impl = dynamic_cast<WQTokenPeripheralImpl*>(&peripheral);
    if (impl == nullptr)
    {
        TREVALK_LOG_RETURN(mLogger, "std::unique_ptr<IWQToken>", nullptr);
        return nullptr;
    }
    std::unique_ptr<IWQToken> token = Encrypt::WQTokenBuilderWithSK(impl, mDelegate.load()).createToken();
    if (!token)
    {
        TREVALK_LOG_RETURN(mLogger, "std::unique_ptr<IWQToken>", nullptr);
        return nullptr;
    }
    try
    {
        token->setTime(tokenClockTime(std::time(nullptr)));
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, 3, std::string("Can't set configuration in TVWQToken (") + e.what() + " )");
        TREVALK_LOG_RETURN(mLogger, "std::unique_ptr<IWQToken>", nullptr);
        return nullptr;
    }
    TREVALK_LOG_RETURN(mLogger, "std::unique_ptr<IWQToken>", token);
    return token;
}

void WQTokenManager::setToken(std::unique_ptr<IWQToken> token)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::setToken");
    std::shared_ptr<IWQToken> previous(std::move(token));
    {
        std::lock_guard<std::mutex> lock(mTokenLock);
        mToken.swap(previous);
    }
    // The old token's destructor talks to its device: never under the lock
    // that request threads wait for in getToken.
    previous.reset();
}

void WQTokenManager::forget()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::forget");
    setToken(nullptr);
    mPeripherals.clear();
}

std::shared_ptr<IWQToken> WQTokenManager::getToken()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::getToken");
    std::shared_ptr<IWQToken> token;
    {
        std::lock_guard<std::mutex> lock(mTokenLock);
        token = mToken;
    }
    TREVALK_LOG_RETURN(mLogger, "std::shared_ptr<IWQToken>", token);
    return token;
}

void WQTokenManager::setDelegate(Delegate* delegate)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::setDelegate");
    mDelegate = delegate;
}

void WQTokenManager::releaseDelegate(Delegate* delegate)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::releaseDelegate");
    mDelegate.compare_exchange_strong(delegate, nullptr);
}

std::string WQTokenManager::macFromHardwareId(const std::string& hardwareId)
{
    const std::size_t underscore = hardwareId.rfind('_');
    const std::string address =
        underscore == std::string::npos ? hardwareId : hardwareId.substr(underscore + 1);
    std::string mac;
    for (std::size_t i = 0; i < address.size(); ++i)
    {
        mac += static_cast<char>(std::toupper(static_cast<unsigned char>(address[i])));
        if (i % 2 == 1 && i + 1 < address.size())
            mac += ':';
    }
    return mac;
}

std::shared_ptr<WQTokenPeripheralImpl> WQTokenManager::known(const std::string& name) const
{
    for (const auto& peripheral : mPeripherals)
        if (peripheral->name() == name)
            return peripheral;
    return nullptr;
}

void WQTokenManager::scan()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::WQTokenManager::scan");
    Setup::WQSetupApi bleDevices;
    if (!bleDevices.isValid())
        return;
    // The listed devices by name and by address. A device counts as listed
    // before its children are read, so a momentary failure to read them does
    // not make a token that is still there read as gone; one whose name
    // cannot be read counts by its address. A listed device that gives
    // neither may be any known token: that pass reports no removal.
    std::set<std::string> listedNames;
    std::set<std::string> listedMacs;
    bool everyDeviceKnown = true;
    for (const auto& device : bleDevices.devices())
    {
        std::string name;
        std::string listedHardwareId;
        if (device->stringProperty(DEVPKEY_Device_FriendlyName, name))
            listedNames.insert(name);
        else if (device->stringProperty(DEVPKEY_Device_HardwareIds, listedHardwareId))
            listedMacs.insert(macFromHardwareId(listedHardwareId));
        else
            everyDeviceKnown = false;
        std::list<std::string> children;
        if (!device->stringListProperty(DEVPKEY_Device_Children, children))
            continue;
        for (const std::string& child : children)
        {
            Setup::WQSetupApi interfaces(child);
            if (!interfaces.isValid())
                continue;
            for (const auto& childDevice : interfaces.devices())
            {
                for (const auto& tokenInterface : childDevice->interfaces(kTokenServiceUuid))
                {
                    std::string path, hardwareId;
                    std::uint32_t status = 0;
                    if (!tokenInterface->devicePath(path))
                        continue;
                    auto peripheral = std::make_shared<WQTokenPeripheralImpl>(path);
                    if (!device->stringProperty(DEVPKEY_Device_FriendlyName, name))
                        continue;
                    peripheral->setName(name);
                    if (!device->stringProperty(DEVPKEY_Device_HardwareIds, hardwareId))
                        continue;
                    peripheral->setMac(macFromHardwareId(hardwareId));
                    if (!device->uint32Property(DEVPKEY_Device_DevNodeStatus, status))
                        continue;
                    peripheral->setConnected((status & DN_DEVICE_DISCONNECTED) == 0);
                    handle(peripheral);
                }
            }
        }
    }

    // A known token that is no longer paired (its device is gone) is reported
    // as disconnected once; otherwise the driver would keep a token that does
    // not exist any more.
    if (!everyDeviceKnown)
        return;
    for (const auto& peripheral : mPeripherals)
    {
        if (!peripheral->isConnected() || listedNames.count(peripheral->name()) ||
            listedMacs.count(peripheral->mac()))
            continue;
        report(*peripheral, false, mDelegate.load(), true);
    }
}

void WQTokenManager::handle(const std::shared_ptr<WQTokenPeripheralImpl>& found)
{
    Delegate* const delegate = mDelegate.load();
    const std::shared_ptr<WQTokenPeripheralImpl> peripheral = known(found->name());
    if (!peripheral)
    {
        if (!delegate)
            return;
        bool connect = false;
        delegate->didDiscover(*found, connect);
        if (!connect)
            return;
        // Stored as disconnected: the next scan sees it connected and reports it.
        found->setConnected(false);
        mPeripherals.push_back(found);
        return;
    }
    // A disconnect whose report threw is still owed, though the device may
    // read connected now: the loss that it was read from reads only once.
    // The sockets heard it then; a link that is back since carries commands
    // that must not end for it.
    const bool owed = peripheral->disconnectOwed() && found->isConnected();
    const bool connected = found->isConnected() && !owed;
    if (peripheral->isConnected() == connected)
    {
        // Unchanged for the delegate, but the sockets hear every disconnect
        // that a pass reads: the link may have come back and gone again since
        // the last pass, under a command that waits for its answer.
        if (!connected)
            peripheral->setConnected(false);
        return;
    }
    report(*peripheral, connected, delegate, !owed);
}

void WQTokenManager::report(WQTokenPeripheralImpl& peripheral, bool connected, Delegate* delegate,
                            bool tellSockets)
{
    const bool previous = peripheral.isConnected();
    if (tellSockets)
        peripheral.setConnected(connected);
    else
        peripheral.restoreConnected(connected);
    if (!connected)
        peripheral.setDisconnectOwed(false);
    if (!delegate)
        return;
    try
    {
        if (connected)
            delegate->didConnected(peripheral);
        else
            delegate->didDisconnected(peripheral);
    }
    catch (...)
    {
        // Left set, the flag would make the next scan take the change as
        // reported, and the detector would never hear of it. A disconnect
        // stays owed as well: read from a lost link, it reads only once.
        peripheral.restoreConnected(previous);
        if (!connected)
            peripheral.setDisconnectOwed(true);
        throw;
    }
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
