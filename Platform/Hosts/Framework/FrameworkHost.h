// The driver framework host: loads a driver library, runs it through the
// framework's calls and carries device I/O control requests to it.
#pragma once

#include "DriverLibrary.h"
#include "HostDeviceInitialize.h"
#include "HostDriver.h"
#include "HostRequest.h"
#include "RequestDispatcher.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk::platform::framework
{
struct FrameworkHostSettings
{
    /// Path of the driver library.
    std::string driverLibrary;
    /// The class that DllGetClassObject is asked for.
    CLSID driverClass{};
    /// Threads that deliver requests (parallel dispatch).
    unsigned threads = 4;
    /// Receives the host's error lines (a request completed twice, a driver
    /// call that failed); empty: standard error.
    std::function<void(const std::string&)> diagnostics;
};

/// A request given to the host: wait for it, cancel it, read its completion.
class RequestHandle
{
public:
    explicit RequestHandle(com::ComPtr<HostRequest> request) : m_request(std::move(request)) {}

    bool isCompleted() const { return m_request->isCompleted(); }
    /// Whether the driver has marked it cancelable (a request it keeps).
    bool isCancelable() const { return m_request->isCancelable(); }
    /// false when the time ran out before the completion.
    bool waitFor(std::chrono::milliseconds timeout) const { return m_request->waitFor(timeout); }
    /// Waits without a time limit and returns the completion.
    RequestCompletion wait() const;
    /// Asks for the request's cancel (see HostRequest::cancel); OnCancel runs
    /// on this thread when the request is cancelable.
    void cancel() const { m_request->cancel(); }
    RequestCompletion completion() const { return m_request->completion(); }

private:
    com::ComPtr<HostRequest> m_request;
};

/// Runs one driver library for one device node.
///
/// start() makes the framework's calls in the framework's order: DllMain
/// (process attach), DllGetClassObject, IClassFactory::CreateInstance for
/// IDriverEntry, OnInitialize, OnDeviceAdd, OnPrepareHardware, OnD0Entry.
/// stop() ends it: OnQueryRemove, OnD0Exit, the requests still cancelable are
/// cancelled and those the driver still holds are completed by the host,
/// OnReleaseHardware, OnDeinitialize, the driver object's release, DllMain
/// (process detach). Both run on the calling thread; they are not to be
/// called concurrently with each other.
///
/// submit() and send() may be called from any thread at any time. A request
/// of submit() reaches the default queue's callback on the host's pool of
/// threads, one of send() on the thread that calls send(); either way several
/// requests may be in the driver at the same time.
class FrameworkHost
{
public:
    explicit FrameworkHost(FrameworkHostSettings settings);
    /// stop().
    ~FrameworkHost();
    FrameworkHost(const FrameworkHost&) = delete;
    FrameworkHost& operator=(const FrameworkHost&) = delete;

    /// S_OK when the device is started; otherwise the HRESULT of the step that
    /// failed, with the steps done undone.
    HRESULT start();
    void stop();
    bool isStarted() const;

    /// Sends a device I/O control request with the input bytes and an output
    /// buffer of outputLength bytes. onCompleted (if given) is called once on
    /// the completing thread with no host lock held. A request sent while the
    /// device is not started completes at once with
    /// HRESULT_FROM_WIN32(ERROR_NOT_READY).
    RequestHandle submit(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength,
                         std::function<void(const RequestCompletion&)> onCompleted = {});
    /// Delivers the request to the driver on the calling thread, then waits
    /// for its completion, which may come from another thread when the driver
    /// keeps the request. Not ready as for submit(); stop() waits for the
    /// delivery (not for the completion) as for those of the pool.
    RequestCompletion send(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength);

    /// What the driver set up: power policy ownership and device interfaces.
    bool powerPolicyOwner() const;
    std::vector<GUID> deviceInterfaces() const;

private:
    void report(const std::string& text) const;
    com::ComPtr<HostRequest> makeRequest(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength,
                                         std::function<void(const RequestCompletion&)> onCompleted);
    void deliver(const com::ComPtr<HostRequest>& request);
    void finished(HostRequest& request);
    void endRequests();
    void unloadDriver();

    const FrameworkHostSettings m_settings;
    DriverLibrary m_library;
    com::ComPtr<IDriverEntry> m_driverEntry;
    bool m_initialized = false;
    com::ComPtr<HostDriver> m_driver;
    com::ComPtr<HostDeviceInitialize> m_deviceInit;
    com::ComPtr<HostDevice> m_device;
    std::unique_ptr<RequestDispatcher> m_dispatcher;

    mutable std::mutex m_lock;
    bool m_accepting = false;
    std::map<HostRequest*, com::ComPtr<HostRequest>> m_outstanding;
    // send() calls between their acceptance and the return of their delivery.
    unsigned m_callerDeliveries = 0;
    std::condition_variable m_callerDelivered;
};
} // namespace trevalk::platform::framework
