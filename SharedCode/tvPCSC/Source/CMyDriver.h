// The reader driver's callback object: it owns the driver's service threads,
// the token detector and the registry polling task, and creates the device.
#pragma once

#include "VantixDetector.h"
#include "atlbase.h"
#include "atlcom.h"
#include "wudfddi.h"

#include <trevalk/Logger.h>

#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <memory>

/// The driver's class: {B33DFE9C-E3C9-4F1A-8758-C2A8F800748F}.
inline constexpr CLSID CLSID_VirtualSCReaderDriver = {
    0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x8F}};

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// The class that the module's class factory creates, one per loaded driver.
/// The framework calls OnInitialize, OnDeviceAdd and OnDeinitialize on its own
/// threads, in that order; no exception leaves them. The detector runs from
/// OnInitialize until the object is destroyed.
class CMyDriver : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CMyDriver, &CLSID_VirtualSCReaderDriver>,
                  public IDriverEntry
{
public:
    BEGIN_COM_MAP(CMyDriver)
    COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    /// Creates the pool "DriverServiceThreadPool" (2 to 4 threads, idle ones
    /// stopped after 60 s), its task manager and the stopped detector, with the
    /// registry's fallback session key when one is configured.
    CMyDriver();
    /// Cancels the driver's tasks and waits for them; then the detector (which
    /// stops and joins its own tasks) goes, and the process's hold on the
    /// token is let go: the card connection is closed, the internal reader
    /// drops its reader and connection (whatever a failed power-up left), the
    /// reader is reported absent and the token manager forgets the token and
    /// its peripheral, in that order, so that no thread or object of the
    /// driver outlives it and a driver loaded later finds the token anew.
    /// Then the task manager and the pool go.
    ~CMyDriver() override;

    /// Gives the detector its observer and the session-key callback, starts
    /// it, starts the registry polling task on the pool and the internal
    /// reader's standby detector. S_OK; E_OUTOFMEMORY or E_FAIL (logged) when
    /// a step threw, with the steps before it left in place.
    STDMETHODIMP OnInitialize(IWDFDriver* pWdfDriver) override;
    /// CMyDevice::CreateInstance with both arguments; E_INVALIDARG when either
    /// is missing.
    STDMETHODIMP OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) override;
    /// Cancels the driver's tasks, returns once the pool's threads have ended
    /// (the polling task notices within a second), and stops the standby
    /// detector. The detector keeps running.
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver* pWdfDriver) override;

private:
    void stopServiceTasks();
    void releaseToken();

    Logger mLogger;
    Poco::ThreadPool mThreadPool;
    Poco::TaskManager mTaskManager;
    std::unique_ptr<Smartcard::VantixDetector> mDetector;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
