#include "BleDevice.h"

#include "../Bus/BusDirectory.h"
#include "windows.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ble
{

namespace
{
const std::chrono::milliseconds kRetryInterval(500);
// How long a request made inside a callback polls the link while another
// thread's request is still waiting for its answer.
const int kTurnPollMs = 20;

const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
const HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
const HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
const HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

bool isResponseTo(std::uint8_t requestOpcode, const Bytes& pdu)
{
    if (pdu[0] == att::kErrorResponse)
        return pdu.size() >= 5 && pdu[1] == requestOpcode;
    return pdu[0] == requestOpcode + 1;
}

bool isErrorResponse(const Bytes& pdu)
{
    return pdu.size() >= 5 && pdu[0] == att::kErrorResponse;
}

} // namespace

// ---- registrations ---------------------------------------------------------

BleRegistration::BleRegistration(std::weak_ptr<BleDevice> owner,
                                 std::vector<BTH_LE_GATT_CHARACTERISTIC> registered,
                                 PFNBLUETOOTH_GATT_EVENT_CALLBACK function, PVOID functionContext)
    : device(std::move(owner)), characteristics(std::move(registered)), callback(function),
      context(functionContext)
{
}

bool BleRegistration::closableByCloseHandle() const
{
    return false;
}

const BTH_LE_GATT_CHARACTERISTIC* BleRegistration::findByValueHandle(USHORT valueHandle) const
{
    for (const auto& c : characteristics)
        if (c.CharacteristicValueHandle == valueHandle)
            return &c;
    return nullptr;
}

// ---- opening and closing ---------------------------------------------------

bool BleDevice::isDevicePath(const std::string& path)
{
    static const char prefix[] = "\\\\?\\BTHLEDevice#";
    if (path.size() >= sizeof prefix - 1 && strncasecmp(path.c_str(), prefix, sizeof prefix - 1) == 0)
        return true;
    std::string folder, address;
    GUID service{};
    return bus::parseDevicePath(path, folder, address, service);
}

HANDLE BleDevice::open(const std::string& path, DWORD creationDisposition)
{
    std::string folder, address;
    GUID service{};
    if (!bus::parseDevicePath(path, folder, address, service))
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A paired device is a folder on the bus; whether it is in range is the
    // link's business, so its handle opens either way.
    struct stat info
    {
    };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<BleDevice> device(new BleDevice(folder, address, service));
    device->start();
    HANDLE handle = insertHandle(device);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BleDevice::BleDevice(std::string folder, std::string address, const GUID& service)
    : mAddress(std::move(address)), mService(service), mSocketPath(bus::attSocketPath(folder)),
      mTimeoutMs(bus::attTimeoutMilliseconds()), mClosing(false), mReady(false), mConnectRequested(true),
      mAttempting(false), mAttempts(0), mPending(nullptr), mRunning(nullptr), mNextReliableWrite(1),
      mServicesKnown(false)
{
}

BleDevice::~BleDevice()
{
    // Only reached once the receive thread has let go of its reference.
    if (mThread.joinable())
        mThread.detach();
}

void BleDevice::start()
{
    std::lock_guard<std::mutex> guard(mLock);
    // The thread keeps the device alive until it ends, which it does once the
    // handle is closed (also when the close comes from one of its callbacks).
    mThread = std::thread([self = shared_from_this()] { self->run(); });
    mThreadId = mThread.get_id();
}

void BleDevice::onClose()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mClosing = true;
        mRegistrations.clear();
        if (mLink)
            mLink->shutdown();
        if (mPending != nullptr)
        {
            mPending->state = PendingState::Failed;
            mPending->failure = kAborted;
            mPending = nullptr;
        }
        mChanged.notify_all();
    }
    if (onReceiveThread())
        mThread.detach();
    else if (mThread.joinable())
        mThread.join();
}

bool BleDevice::onReceiveThread() const
{
    return std::this_thread::get_id() == mThreadId;
}

// ---- the receive thread ----------------------------------------------------

void BleDevice::run()
{
    std::unique_lock<std::mutex> lock(mLock);
    while (!mClosing)
    {
        if (!mLink)
        {
            if (!mConnectRequested)
            {
                // With an active registration the link is wanted for its own
                // sake: retry about every 500 ms. Otherwise wait for a caller.
                if (hasActiveRegistration())
                    mChanged.wait_for(lock, kRetryInterval, [this] { return mClosing || mConnectRequested; });
                else
                    mChanged.wait(lock, [this]
                                  { return mClosing || mConnectRequested || hasActiveRegistration(); });
                if (mClosing)
                    break;
            }
            mConnectRequested = false;
            lock.unlock();
            connectAttempt();
            lock.lock();
            continue;
        }
        std::shared_ptr<AttSocket> link = mLink;
        lock.unlock();
        drainDeferred();
        Bytes pdu;
        if (link->read(pdu, -1) == AttSocket::ReadResult::Pdu)
            handleIncoming(link, pdu, false);
        else
            dropLink(link);
        lock.lock();
    }
    std::shared_ptr<AttSocket> link = mLink;
    lock.unlock();
    if (link)
        dropLink(link);
}

void BleDevice::connectAttempt()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mAttempting = true;
    }
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<AttSocket> link = AttSocket::connect(mSocketPath, mTimeoutMs, error);
    if (link)
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mLink = link;
            mReady = false;
        }
        const bool ready = handshake(link);
        std::lock_guard<std::mutex> guard(mLock);
        if (ready && mLink == link && !mClosing)
        {
            mReady = true;
            mConnectRequested = false;
        }
    }
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        failed = link && !mReady;
    }
    if (failed)
        dropLink(link);
    std::lock_guard<std::mutex> guard(mLock);
    mAttempting = false;
    ++mAttempts;
    mChanged.notify_all();
}

bool BleDevice::handshake(const std::shared_ptr<AttSocket>& link)
{
    Bytes response;
    if (FAILED(exchangeInline(link, requestPdu(att::kExchangeMtuRequest, {att::kCentralMtu}), response)))
        return false;
    std::uint16_t mtu = att::kDefaultMtu;
    if (response[0] == att::kExchangeMtuResponse && response.size() >= 3)
        mtu = std::max(att::kDefaultMtu, std::min(att::kCentralMtu, le16(response, 1)));
    link->setMtu(mtu);

    // The peripheral keeps no subscription from one connection to the next.
    std::map<USHORT, std::uint16_t> configurations;
    {
        std::lock_guard<std::mutex> guard(mLock);
        configurations = mClientConfigurations;
    }
    for (const auto& entry : configurations)
        if (FAILED(
                exchangeInline(link, requestPdu(att::kWriteRequest, {entry.first, entry.second}), response)))
            return false;
    return true;
}

void BleDevice::dropLink(const std::shared_ptr<AttSocket>& link)
{
    link->shutdown();
    std::lock_guard<std::mutex> guard(mLock);
    if (mLink != link)
        return;
    mLink.reset();
    mReady = false;
    if (mPending != nullptr)
    {
        mPending->state = PendingState::Failed;
        mPending->failure = kNotConnected;
        mPending = nullptr;
    }
    mChanged.notify_all();
}

void BleDevice::handleIncoming(const std::shared_ptr<AttSocket>& link, Bytes& pdu, bool deferNotifications)
{
    const std::uint8_t opcode = pdu[0];
    if (opcode == att::kHandleValueNotification || opcode == att::kHandleValueIndication)
    {
        if (pdu.size() < 3)
            return;
        if (opcode == att::kHandleValueIndication)
            link->send(Bytes{att::kHandleValueConfirmation});
        if (deferNotifications)
            mDeferred.push_back(std::move(pdu));
        else
            dispatch(pdu);
        return;
    }
    const bool isCommand = (opcode & 0x40) != 0;
    const bool isResponse = opcode == att::kErrorResponse || (opcode & 1) != 0;
    if (!isResponse && !isCommand)
    {
        // A request from the peripheral: this central serves no attributes.
        Bytes error{att::kErrorResponse, opcode, 0x00, 0x00, att::kErrorRequestNotSupported};
        link->send(error);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mPending == nullptr || mLink != link || !isResponseTo(mPending->requestOpcode, pdu))
            return; // late or unasked-for: nobody waits for it
        mPending->response.swap(pdu);
        mPending->state = PendingState::Answered;
        mPending = nullptr;
    }
    // After the lock is let go, so the waiter does not wake only to wait for
    // it; nothing of the answered request is touched any more.
    mChanged.notify_all();
}

void BleDevice::drainDeferred()
{
    while (!mDeferred.empty())
    {
        Bytes pdu = std::move(mDeferred.front());
        mDeferred.pop_front();
        dispatch(pdu);
    }
}

void BleDevice::dispatch(const Bytes& notification)
{
    const USHORT valueHandle = le16(notification, 1);
    const std::size_t size = notification.size() - 3;
    std::vector<std::shared_ptr<BleRegistration>> registrations;
    {
        std::lock_guard<std::mutex> guard(mLock);
        registrations = mRegistrations;
    }
    const std::size_t bufferSize = std::max(sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE),
                                            offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + size);
    // A value of up to an MTU's worth of bytes is built on the stack.
    alignas(BTH_LE_GATT_CHARACTERISTIC_VALUE)
        std::uint8_t inlineBuffer[offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + att::kCentralMtu];
    std::unique_ptr<std::uint8_t[]> heapBuffer;
    std::uint8_t* buffer = inlineBuffer;
    if (bufferSize > sizeof inlineBuffer)
    {
        heapBuffer.reset(new std::uint8_t[bufferSize]);
        buffer = heapBuffer.get();
    }
    for (const auto& registration : registrations)
    {
        const BTH_LE_GATT_CHARACTERISTIC* characteristic = registration->findByValueHandle(valueHandle);
        if (characteristic == nullptr)
            continue;
        {
            std::lock_guard<std::mutex> guard(mLock);
            // Unregistered since the copy was taken: it must not run any more.
            if (std::find(mRegistrations.begin(), mRegistrations.end(), registration) == mRegistrations.end())
                continue;
            mRunning = registration.get();
        }
        // Every callback gets the value afresh, whatever an earlier one did to it.
        std::memset(buffer, 0, bufferSize);
        auto* value = reinterpret_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(buffer);
        value->DataSize = static_cast<ULONG>(size);
        if (size > 0)
            std::memcpy(value->Data, notification.data() + 3, size);
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
        event.ChangedAttributeHandle = characteristic->AttributeHandle;
        event.CharacteristicValueDataSize = size;
        event.CharacteristicValue = value;
        try
        {
            registration->callback(CharacteristicValueChangedEvent, &event, registration->context);
        }
        catch (...)
        {
            // A callback is a C function on Windows; an exception that escapes
            // one must not end the receive thread and with it the handle.
        }
        std::lock_guard<std::mutex> guard(mLock);
        mRunning = nullptr;
        mChanged.notify_all();
    }
}

bool BleDevice::hasActiveRegistration() const
{
    return !mRegistrations.empty();
}

// ---- requests --------------------------------------------------------------

HRESULT BleDevice::waitReady(std::unique_lock<std::mutex>& lock)
{
    if (mClosing)
        return kAborted;
    if (mReady)
        return S_OK;
    // The receive thread connects. An attempt already under way may have
    // started before the peripheral came back, so its failure does not count.
    const unsigned long long target = mAttempts + (mAttempting ? 2 : 1);
    mConnectRequested = true;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mClosing || mReady || mAttempts >= target; });
    if (mClosing)
        return kAborted;
    return mReady ? S_OK : kNotConnected;
}

HRESULT BleDevice::linkReady()
{
    if (onReceiveThread())
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mClosing)
                return kAborted;
            if (mReady)
                return S_OK;
        }
        connectAttempt();
        std::lock_guard<std::mutex> guard(mLock);
        return mReady ? S_OK : kNotConnected;
    }
    std::unique_lock<std::mutex> lock(mLock);
    return waitReady(lock);
}

HRESULT BleDevice::transact(const Bytes& pdu, Bytes& response)
{
    if (onReceiveThread())
        return transactOnReceiveThread(pdu, response);

    std::lock_guard<std::mutex> exclusive(mRequestLock);
    std::unique_lock<std::mutex> lock(mLock);
    const HRESULT ready = waitReady(lock);
    if (FAILED(ready))
        return ready;
    std::shared_ptr<AttSocket> link = mLink;
    // Long writes and reads (prepared writes, read blob) are not spoken here.
    if (pdu.size() > link->mtu())
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    Pending pending{pdu[0], PendingState::Waiting, S_OK, {}};
    mPending = &pending;
    lock.unlock();
    const bool sent = link->send(pdu);
    lock.lock();
    if (!sent)
    {
        if (mPending == &pending)
            mPending = nullptr;
        lock.unlock();
        dropLink(link);
        return kNotConnected;
    }
    const bool finished = mChanged.wait_for(lock, std::chrono::milliseconds(mTimeoutMs),
                                            [&] { return pending.state != PendingState::Waiting; });
    if (!finished)
    {
        if (mPending == &pending)
            mPending = nullptr;
        lock.unlock();
        // A transaction that timed out ends the link: a late answer must not
        // be taken for the answer to the next request.
        dropLink(link);
        return kTimedOut;
    }
    if (pending.state == PendingState::Failed)
        return pending.failure;
    response.swap(pending.response);
    return S_OK;
}

HRESULT BleDevice::transactOnReceiveThread(const Bytes& pdu, Bytes& response)
{
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    // Another thread's request may be on the wire, and only this thread can
    // read its answer: serve the link until that request is done.
    while (!mRequestLock.try_lock())
    {
        std::shared_ptr<AttSocket> link;
        {
            std::lock_guard<std::mutex> guard(mLock);
            link = mLink;
            if (mClosing)
                return kAborted;
        }
        if (!link)
            return kNotConnected;
        Bytes incoming;
        const AttSocket::ReadResult result = link->read(incoming, kTurnPollMs);
        if (result == AttSocket::ReadResult::Closed)
        {
            dropLink(link);
            return kNotConnected;
        }
        if (result == AttSocket::ReadResult::Pdu)
            handleIncoming(link, incoming, true);
    }
    std::lock_guard<std::mutex> exclusive(mRequestLock, std::adopt_lock);
    std::shared_ptr<AttSocket> link;
    {
        std::lock_guard<std::mutex> guard(mLock);
        link = mReady ? mLink : nullptr;
    }
    if (!link)
        return kNotConnected;
    if (pdu.size() > link->mtu())
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    return exchangeInline(link, pdu, response);
}

HRESULT BleDevice::exchangeInline(const std::shared_ptr<AttSocket>& link, const Bytes& pdu, Bytes& response)
{
    if (!link->send(pdu))
    {
        dropLink(link);
        return kNotConnected;
    }
    const long long deadline = static_cast<long long>(GetTickCount64()) + mTimeoutMs;
    for (;;)
    {
        const long long left = deadline - static_cast<long long>(GetTickCount64());
        Bytes incoming;
        const AttSocket::ReadResult result =
            left > 0 ? link->read(incoming, static_cast<int>(left)) : AttSocket::ReadResult::TimedOut;
        if (result != AttSocket::ReadResult::Pdu)
        {
            dropLink(link);
            return result == AttSocket::ReadResult::TimedOut ? kTimedOut : kNotConnected;
        }
        if (isResponseTo(pdu[0], incoming))
        {
            response.swap(incoming);
            return S_OK;
        }
        handleIncoming(link, incoming, true);
    }
}

// ---- discovery -------------------------------------------------------------

GattDiscovery BleDevice::discovery()
{
    return GattDiscovery([this](const Bytes& request, Bytes& response)
                         { return transact(request, response); });
}

HRESULT BleDevice::knownServices(std::vector<GattDiscovery::Service>& services)
{
    {
        std::lock_guard<std::mutex> guard(mCacheLock);
        if (mServicesKnown)
        {
            services = mServices;
            return S_OK;
        }
    }
    std::vector<GattDiscovery::Service> found;
    const HRESULT hr = discovery().services(found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    if (!mServicesKnown)
    {
        mServices = found;
        mServicesKnown = true;
    }
    services = mServices;
    return S_OK;
}

HRESULT BleDevice::knownCharacteristics(USHORT serviceHandle,
                                        std::vector<GattDiscovery::Characteristic>& characteristics)
{
    std::vector<GattDiscovery::Service> services;
    const HRESULT listed = knownServices(services);
    if (FAILED(listed))
        return listed;
    auto service = std::find_if(services.begin(), services.end(),
                                [&](const GattDiscovery::Service& s)
                                { return s.service.AttributeHandle == serviceHandle; });
    if (service == services.end())
        return kNotFound;
    if (service->characteristicsKnown)
    {
        characteristics = service->characteristics;
        return S_OK;
    }
    std::vector<GattDiscovery::Characteristic> found;
    const HRESULT hr = discovery().characteristics(*service, found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    for (auto& cached : mServices)
    {
        if (cached.service.AttributeHandle != serviceHandle)
            continue;
        if (!cached.characteristicsKnown)
        {
            cached.characteristics = found;
            cached.characteristicsKnown = true;
        }
        characteristics = cached.characteristics;
    }
    return S_OK;
}

HRESULT BleDevice::services(std::vector<BTH_LE_GATT_SERVICE>& out)
{
    // Calls fail while the peripheral is out of range, cached results or not.
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    std::vector<GattDiscovery::Service> services;
    const HRESULT hr = knownServices(services);
    if (FAILED(hr))
        return hr;
    out.clear();
    for (const auto& s : services)
        out.push_back(s.service);
    return S_OK;
}

HRESULT BleDevice::characteristics(const BTH_LE_GATT_SERVICE* service,
                                   std::vector<BTH_LE_GATT_CHARACTERISTIC>& out)
{
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    USHORT serviceHandle = 0;
    if (service != nullptr)
    {
        serviceHandle = service->AttributeHandle;
    }
    else
    {
        std::vector<GattDiscovery::Service> services;
        const HRESULT hr = knownServices(services);
        if (FAILED(hr))
            return hr;
        for (const auto& s : services)
            if (!s.service.ServiceUuid.IsShortUuid && s.service.ServiceUuid.Value.LongUuid == mService)
            {
                serviceHandle = s.service.AttributeHandle;
                break;
            }
        if (serviceHandle == 0)
            return kNotFound;
    }
    std::vector<GattDiscovery::Characteristic> entries;
    const HRESULT hr = knownCharacteristics(serviceHandle, entries);
    if (FAILED(hr))
        return hr;
    out.clear();
    for (const auto& e : entries)
        out.push_back(e.characteristic);
    return S_OK;
}

HRESULT BleDevice::descriptors(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                               std::vector<BTH_LE_GATT_DESCRIPTOR>& out)
{
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    std::vector<GattDiscovery::Characteristic> entries;
    HRESULT hr = knownCharacteristics(characteristic.ServiceHandle, entries);
    if (FAILED(hr))
        return hr;
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const GattDiscovery::Characteristic& e)
                              { return e.characteristic.AttributeHandle == characteristic.AttributeHandle; });
    if (entry == entries.end())
        return kNotFound;
    if (entry->descriptorsKnown)
    {
        out = entry->descriptors;
        return S_OK;
    }
    std::vector<BTH_LE_GATT_DESCRIPTOR> found;
    hr = discovery().descriptors(*entry, found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    for (auto& s : mServices)
        for (auto& c : s.characteristics)
            if (s.service.AttributeHandle == characteristic.ServiceHandle &&
                c.characteristic.AttributeHandle == characteristic.AttributeHandle && !c.descriptorsKnown)
            {
                c.descriptors = found;
                c.descriptorsKnown = true;
            }
    out = found;
    return S_OK;
}

// ---- values ----------------------------------------------------------------

HRESULT BleDevice::read(USHORT attributeHandle, Bytes& value)
{
    Bytes response;
    const HRESULT hr = transact(requestPdu(att::kReadRequest, {attributeHandle}), response);
    if (FAILED(hr))
        return hr;
    if (isErrorResponse(response))
        return attErrorResult(response[4]);
    if (response[0] != att::kReadResponse)
        return kBadAnswer;
    value.assign(response.begin() + 1, response.end());
    return S_OK;
}

HRESULT BleDevice::write(USHORT attributeHandle, const Bytes& value)
{
    return write(attributeHandle, value.data(), value.size());
}

HRESULT BleDevice::write(USHORT attributeHandle, const std::uint8_t* value, std::size_t size)
{
    Bytes pdu;
    pdu.reserve(3 + size);
    pdu.push_back(att::kWriteRequest);
    putLe16(pdu, attributeHandle);
    pdu.insert(pdu.end(), value, value + size);
    Bytes response;
    const HRESULT hr = transact(pdu, response);
    if (FAILED(hr))
        return hr;
    if (isErrorResponse(response))
        return attErrorResult(response[4]);
    return response[0] == att::kWriteResponse ? S_OK : kBadAnswer;
}

HRESULT BleDevice::writeClientConfiguration(USHORT descriptorHandle, std::uint16_t value)
{
    Bytes bytes;
    putLe16(bytes, value);
    const HRESULT hr = write(descriptorHandle, bytes);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mLock);
    if (value != 0)
        mClientConfigurations[descriptorHandle] = value;
    else
        mClientConfigurations.erase(descriptorHandle);
    return S_OK;
}

HRESULT BleDevice::beginReliableWrite(BTH_LE_GATT_RELIABLE_WRITE_CONTEXT& context)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mClosing)
        return kAborted;
    context = mNextReliableWrite++;
    mReliableWrites.insert(context);
    return S_OK;
}

HRESULT BleDevice::endReliableWrite(BTH_LE_GATT_RELIABLE_WRITE_CONTEXT context)
{
    std::lock_guard<std::mutex> guard(mLock);
    return mReliableWrites.erase(context) == 1 ? S_OK : E_INVALIDARG;
}

// ---- registrations ---------------------------------------------------------

HRESULT BleDevice::registerValueChanged(std::vector<BTH_LE_GATT_CHARACTERISTIC> registered,
                                        PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID context,
                                        HANDLE& eventHandle)
{
    auto registration =
        std::make_shared<BleRegistration>(shared_from_this(), std::move(registered), callback, context);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mClosing)
            return kAborted;
        mRegistrations.push_back(registration);
        mChanged.notify_all(); // the receive thread now keeps the link up
    }
    eventHandle = insertHandle(registration);
    return S_OK;
}

void BleDevice::unregister(const std::shared_ptr<BleRegistration>& registration)
{
    std::unique_lock<std::mutex> lock(mLock);
    mRegistrations.erase(std::remove(mRegistrations.begin(), mRegistrations.end(), registration),
                         mRegistrations.end());
    if (!onReceiveThread())
        mChanged.wait(lock, [&] { return mRunning != registration.get(); });
}

} // namespace ble
} // namespace platform
} // namespace trevalk
