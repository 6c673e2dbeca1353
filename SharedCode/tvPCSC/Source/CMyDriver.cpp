#include "CMyDriver.h"

#include "ActiveReaderConfig.h"
#include "CMyDevice.h"
#include "ConfigurationServiceTask.h"
#include "FallbackSessionKey.h"
#include "InternalReader.h"
#include "VantixDetectorObserver.h"
#include "VantixSessionKeyCallback.h"
#include "wq/WQTokenManager.h"

#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

#include <exception>
#include <new>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
/// The detector, with the configured fallback session key if there is one.
std::unique_ptr<Smartcard::VantixDetector> makeDetector()
{
    std::string fallback = readFallbackSessionKey();
    const WipeGuard wipeFallback(fallback);
    if (fallback.empty())
        return std::make_unique<Smartcard::VantixDetector>();
    return std::make_unique<Smartcard::VantixDetector>(fallback);
}
} // namespace

CMyDriver::CMyDriver()
    : mLogger("trevalk.pcsc.KW7R"), mThreadPool("DriverServiceThreadPool", 2, 4, 60),
      mTaskManager(mThreadPool), mDetector(makeDetector())
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDriver::CMyDriver");
}

CMyDriver::~CMyDriver()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDriver::~CMyDriver");
    stopServiceTasks();
    mDetector.reset();
    releaseToken();
}

HRESULT CMyDriver::OnInitialize(IWDFDriver*)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDriver::OnInitialize");
    try
    {
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "create tvCard detection task");
        mDetector->addTokenObserver(new VantixDetectorObserver());
        mDetector->setSessionKeyCallback(new VantixSessionKeyCallback());
        mDetector->start();
        TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "create config logger service task");
        mTaskManager.start(new ConfigurationServiceTask());
        InternalReader::instance()->startStandbyDetector();
    }
    catch (const std::bad_alloc&)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "driver initialisation failed: out of memory");
        TREVALK_RETURN(mLogger, "HRESULT", E_OUTOFMEMORY);
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, std::string("driver initialisation failed: ") + e.what());
        TREVALK_RETURN(mLogger, "HRESULT", E_FAIL);
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "driver initialisation failed");
        TREVALK_RETURN(mLogger, "HRESULT", E_FAIL);
    }
    TREVALK_RETURN(mLogger, "HRESULT", S_OK);
}

HRESULT CMyDriver::OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDriver::OnDeviceAdd");
    if (pWdfDriver == nullptr || pWdfDeviceInit == nullptr)
        TREVALK_RETURN(mLogger, "HRESULT", E_INVALIDARG);
    TREVALK_RETURN(mLogger, "HRESULT", CMyDevice::CreateInstance(pWdfDriver, pWdfDeviceInit));
}

void CMyDriver::OnDeinitialize(IWDFDriver*)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::CMyDriver::OnDeinitialize");
    TREVALK_LOG(mLogger, Logger::PRIO_DEBUG, "stop service tasks");
    stopServiceTasks();
    try
    {
        InternalReader::instance()->stopStandbyDetector();
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "stopping the standby detector failed");
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void CMyDriver::releaseToken()
{
    // The reader, the token manager and the active configuration outlive
    // this driver (the library stays loaded while the host creates a new
    // driver): nothing of this driver may stay reachable from them. The
    // reader and its connection go first, in every state they may be left
    // in, since they hold the token and the token's link uses the
    // peripheral that the manager forgets.
    try
    {
        InternalReader::instance()->release();
    }
    catch (...)
    {
        // Only the lock or the log can fail here; the token is forgotten all
        // the same.
    }
    ActiveReaderConfig::reset();
    Smartcard::Vantix::WQTokenManager::instance().forget();
}

void CMyDriver::stopServiceTasks()
{
    try
    {
        mTaskManager.cancelAll();
        mTaskManager.joinAll();
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, Logger::PRIO_ERROR, "stopping the service tasks failed");
    }
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
