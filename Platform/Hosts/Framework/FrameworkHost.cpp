/*
 * Drives one driver library through start-up and teardown and carries I/O control requests to its
 * default queue. start() loads the library, creates the driver entry object and takes it through
 * initialize, device add and power-up; any failure is undone through unloadDriver(). m_accepting
 * turns true under m_lock only after every step succeeded. submit() hands requests to the
 * RequestDispatcher pool and send() delivers them on the caller's thread; both record the request
 * in m_outstanding until its finished hook removes it. stop() clears m_accepting first so no new
 * request enters, then winds the device down, waits for caller deliveries, ends the requests still
 * held and unloads.
 */
#include "FrameworkHost.h"

#include "libloaderapi.h"

#include <cstdio>
#include <iostream>

namespace trevalk::platform::framework
{
namespace
{
// Formats the value as 0x followed by eight upper-case hex digits; the 16-byte buffer holds those
// 10 characters and the terminator.
std::string hex(HRESULT value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}
} // namespace

// Blocks until the completion has been delivered, that is until the request's finished hook has
// returned, and then reads the recorded completion.
RequestCompletion RequestHandle::wait() const
{
    m_request->wait();
    return m_request->completion();
}

FrameworkHost::FrameworkHost(FrameworkHostSettings settings) : m_settings(std::move(settings)) {}

FrameworkHost::~FrameworkHost()
{
    stop();
}

// Uses the configured diagnostics sink when one is set; otherwise it prefixes the line and writes
// it to standard error.
void FrameworkHost::report(const std::string& text) const
{
    if (m_settings.diagnostics)
    {
        m_settings.diagnostics(text);
        return;
    }
    std::cerr << "trevalk framework host: " << text << std::endl;
}

HRESULT FrameworkHost::start()
{
    // Calling start() again on a running host returns S_OK and loads nothing.
    if (isStarted())
        return S_OK;
    std::string error;
    HRESULT result = m_library.load(m_settings.driverLibrary, &error);
    if (FAILED(result))
    {
        report("cannot load the driver library: " + error);
        return result;
    }
    // A FALSE from DllMain becomes ERROR_DLL_INIT_FAILED; unloadDriver() then sends the process
    // detach and unloads the library.
    if (!m_library.callEntryPoint(DLL_PROCESS_ATTACH))
    {
        report("the driver library's DllMain refused the process attach");
        unloadDriver();
        return HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED);
    }

    com::ComPtr<IClassFactory> factory;
    result = m_library.getClassObject(m_settings.driverClass, IID_IClassFactory,
                                      reinterpret_cast<void**>(factory.put()));
    if (SUCCEEDED(result))
        result =
            factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(m_driverEntry.put()));
    // The factory is released before the result is checked, so it is not kept on either path.
    factory.reset();
    if (FAILED(result) || !m_driverEntry)
    {
        report("the driver object cannot be created: " + hex(result));
        m_driverEntry.reset();
        unloadDriver();
        // A CreateInstance that succeeds but yields no object is reported as E_NOINTERFACE.
        return FAILED(result) ? result : E_NOINTERFACE;
    }

    m_driver = com::ComPtr<HostDriver>::attach(new HostDriver());
    result = m_driverEntry->OnInitialize(m_driver.get());
    if (FAILED(result))
    {
        report("OnInitialize failed: " + hex(result));
        m_driverEntry.reset();
        unloadDriver();
        return result;
    }
    // Marks that OnDeinitialize is owed; unloadDriver() calls it only when this flag is set, so
    // the failures above skip it.
    m_initialized = true;

    m_deviceInit = com::ComPtr<HostDeviceInitialize>::attach(new HostDeviceInitialize());
    result = m_driverEntry->OnDeviceAdd(m_driver.get(), m_deviceInit.get());
    // The device is read whatever OnDeviceAdd returned, so a device created before a failure is
    // still released by unloadDriver(). Success without a CreateDevice call counts as
    // E_UNEXPECTED.
    m_device = m_driver->device();
    if (SUCCEEDED(result) && !m_device)
        result = E_UNEXPECTED;
    if (FAILED(result))
    {
        report("OnDeviceAdd failed: " + hex(result));
        unloadDriver();
        return result;
    }

    IPnpCallbackHardware* hardware = m_device->hardwareCallback();
    IPnpCallback* pnp = m_device->pnpCallback();
    // Either callback may be missing from the device callback object, and a missing one counts as
    // success. OnD0Entry is told the device comes from WdfPowerDeviceD3Final.
    result = hardware != nullptr ? hardware->OnPrepareHardware(m_device.get()) : S_OK;
    if (SUCCEEDED(result) && pnp != nullptr)
        result = pnp->OnD0Entry(m_device.get(), WdfPowerDeviceD3Final);
    if (FAILED(result))
    {
        report("the device did not start: " + hex(result));
        // On this path OnReleaseHardware follows whenever a hardware callback exists, whichever of
        // the two steps failed.
        if (hardware != nullptr)
            hardware->OnReleaseHardware(m_device.get());
        unloadDriver();
        return result;
    }

    // Pool threads deliver through deliver(). The dispatcher is created only once the device is in
    // D0, and m_accepting is set last, so submit() and send() never see a half-started host.
    m_dispatcher = std::make_unique<RequestDispatcher>(
        m_settings.threads, [this](const com::ComPtr<HostRequest>& request) { deliver(request); });
    std::lock_guard<std::mutex> guard(m_lock);
    m_accepting = true;
    return S_OK;
}

void FrameworkHost::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the call that turns m_accepting from true to false goes on, so a second stop()
        // returns at once, for example the destructor's after an explicit stop.
        if (!m_accepting)
            return;
        m_accepting = false;
    }
    // The callbacks are read before teardown; m_device keeps its references to them until
    // unloadDriver().
    IPnpCallbackHardware* hardware = m_device->hardwareCallback();
    IPnpCallback* pnp = m_device->pnpCallback();
    if (pnp != nullptr)
    {
        // Removal goes ahead even when OnQueryRemove fails; the failure is only reported.
        HRESULT result = pnp->OnQueryRemove(m_device.get());
        if (FAILED(result))
            report("OnQueryRemove failed: " + hex(result) + "; the device is removed all the same");
        result = pnp->OnD0Exit(m_device.get(), WdfPowerDeviceD3Final);
        if (FAILED(result))
            report("OnD0Exit failed: " + hex(result));
    }
    // Requests still queued never reached the driver.
    for (const com::ComPtr<HostRequest>& request : m_dispatcher->stop())
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    {
        // Accepted send() calls may still be inside OnDeviceIoControl; waiting for
        // m_callerDeliveries to reach zero keeps endRequests() from running while such a delivery
        // is under way.
        std::unique_lock<std::mutex> guard(m_lock);
        m_callerDelivered.wait(guard, [this] { return m_callerDeliveries == 0; });
    }
    // Every outstanding request is cancelled or completed before the hardware is released.
    endRequests();
    if (hardware != nullptr)
    {
        const HRESULT result = hardware->OnReleaseHardware(m_device.get());
        if (FAILED(result))
            report("OnReleaseHardware failed: " + hex(result));
    }
    // m_dispatcher is not null here: m_accepting was true, and start() sets it only after creating
    // the dispatcher.
    m_dispatcher.reset();
    unloadDriver();
}

// Takes two passes over snapshots of m_outstanding made under m_lock, with the lock released while
// driver code runs. The first pass cancels each request the driver marked cancelable; OnCancel may
// complete it and so remove it from the map. The second pass completes any request still open with
// ERROR_CANCELLED and reports it. The snapshot holds references, so a request removed by its own
// completion stays alive through the loop.
void FrameworkHost::endRequests()
{
    auto outstanding = [this]
    {
        std::vector<com::ComPtr<HostRequest>> requests;
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_outstanding)
            requests.push_back(entry.second);
        return requests;
    };
    for (const com::ComPtr<HostRequest>& request : outstanding())
    {
        if (request->isCancelable())
            request->cancel();
    }
    for (const com::ComPtr<HostRequest>& request : outstanding())
    {
        if (request->isCompleted())
            continue;
        report("request " + hex(static_cast<HRESULT>(request->controlCode())) +
               " is still held by the driver at teardown; the host completes it with " +
               hex(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    }
}

// Undoes start() in reverse and accepts every partial state. The device is released and dropped,
// the driver object's device is taken away, OnDeinitialize runs only when OnInitialize had
// succeeded, and then come the references, the process detach and the library unload. Reached from
// each failure path of start() and from stop().
void FrameworkHost::unloadDriver()
{
    if (m_device)
        m_device->release();
    m_device.reset();
    if (m_driver)
        m_driver->takeDevice();
    if (m_driverEntry && m_initialized)
        m_driverEntry->OnDeinitialize(m_driver.get());
    m_initialized = false;
    m_driverEntry.reset();
    m_deviceInit.reset();
    m_driver.reset();
    // The process detach comes after every reference to the driver's objects has been dropped, and
    // the library is unloaded only after that.
    m_library.callEntryPoint(DLL_PROCESS_DETACH);
    m_library.unload();
}

bool FrameworkHost::isStarted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepting;
}

// The finished hook first removes the request from m_outstanding and then calls onCompleted;
// finished() has released m_lock by the time onCompleted runs.
com::ComPtr<HostRequest> FrameworkHost::makeRequest(ULONG controlCode, std::vector<BYTE> input,
                                                    SIZE_T outputLength,
                                                    std::function<void(const RequestCompletion&)> onCompleted)
{
    auto request = com::ComPtr<HostRequest>::attach(new HostRequest(
        controlCode, std::move(input), outputLength, [this](const std::string& text) { report(text); }));
    request->setFinished(
        [this, onCompleted = std::move(onCompleted)](HostRequest& done)
        {
            finished(done);
            if (onCompleted)
                onCompleted(done.completion());
        });
    return request;
}

RequestHandle FrameworkHost::submit(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength,
                                    std::function<void(const RequestCompletion&)> onCompleted)
{
    com::ComPtr<HostRequest> request =
        makeRequest(controlCode, std::move(input), outputLength, std::move(onCompleted));
    bool posted = false;
    {
        // Registration and post happen under one lock, so stop() cannot clear m_accepting between
        // the check and the post; a request the dispatcher refuses is taken back out of the map.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_accepting)
        {
            m_outstanding.emplace(request.get(), request);
            posted = m_dispatcher->post(request);
            if (!posted)
                m_outstanding.erase(request.get());
        }
    }
    // The refused request is completed outside the lock; completing it inside would deadlock,
    // because its finished hook takes m_lock.
    if (!posted)
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_READY), 0);
    return RequestHandle(request);
}

RequestCompletion FrameworkHost::send(ULONG controlCode, std::vector<BYTE> input, SIZE_T outputLength)
{
    com::ComPtr<HostRequest> request = makeRequest(controlCode, std::move(input), outputLength, {});
    bool accepted = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_accepting)
        {
            m_outstanding.emplace(request.get(), request);
            // Counted under the same lock as the m_accepting check, so stop() is sure to wait for
            // this delivery.
            ++m_callerDeliveries;
            accepted = true;
        }
    }
    if (!accepted)
    {
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_READY), 0);
        return request->completion();
    }
    // Delivered here rather than on the pool: the caller waits for it anyway,
    // and most requests complete before OnDeviceIoControl returns. stop()
    // waits for this delivery as for the pool's.
    deliver(request);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_callerDeliveries;
    }
    // The notify comes after the decrement, so stop()'s predicate sees the new count.
    m_callerDelivered.notify_all();
    // Covers both a completion made inside OnDeviceIoControl and one made later from another
    // thread.
    request->wait();
    return request->completion();
}

// Runs on a pool thread or on send()'s caller. Without a default queue the request ends with
// ERROR_NOT_READY, and a request cancelled before delivery ends with ERROR_CANCELLED without
// reaching the driver.
void FrameworkHost::deliver(const com::ComPtr<HostRequest>& request)
{
    com::ComPtr<HostQueue> queue = m_device->defaultQueue();
    if (!queue)
    {
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_READY), 0);
        return;
    }
    if (request->cancelRequested())
    {
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
        return;
    }
    queue->callback()->OnDeviceIoControl(queue.get(), request.get(), request->controlCode(),
                                         request->inputLength(), request->outputLength());
}

void FrameworkHost::finished(HostRequest& request)
{
    com::ComPtr<HostRequest> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_outstanding.find(&request);
    if (found == m_outstanding.end())
        return;
    // The map's reference moves into dropped, which is declared before the guard, so any final
    // release happens after m_lock is unlocked. A request that was never registered, such as one
    // refused with ERROR_NOT_READY, is not found.
    dropped = std::move(found->second);
    m_outstanding.erase(found);
}

// Both give false or an empty list before start() got this far and after unloadDriver().
bool FrameworkHost::powerPolicyOwner() const
{
    return m_deviceInit && m_deviceInit->powerPolicyOwner();
}

std::vector<GUID> FrameworkHost::deviceInterfaces() const
{
    return m_device ? m_device->deviceInterfaces() : std::vector<GUID>{};
}
} // namespace trevalk::platform::framework
