// A BLE device handle: opening and closing it, and its values (reads, writes,
// client characteristic configurations, reliable writes).
#include "BleDevice.h"

#include "../Bus/BusDirectory.h"
#include "BleResults.h"
#include "windows.h"

#include <sys/stat.h>

#include <cstring>

namespace trevalk
{
namespace platform
{
namespace ble
{

namespace
{

bool isErrorResponse(const Bytes& pdu)
{
    return pdu.size() >= 5 && pdu[0] == att::kErrorResponse;
}

} // namespace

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
    // Entered before anything starts: a table that cannot take the handle
    // fails the open (ERROR_NOT_ENOUGH_MEMORY from CreateFileA) with no
    // receive thread and no link left behind.
    HANDLE handle = insertHandle(device);
    try
    {
        device->start();
    }
    catch (...)
    {
        // No thread could be made: the handle goes, and a call that found it
        // meanwhile ends as on a closed handle.
        removeHandle(handle);
        device->onClose();
        throw;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BleDevice::BleDevice(std::string folder, std::string address, const GUID& service)
    : mAddress(std::move(address)), mService(service), mSocketPath(bus::attSocketPath(folder)),
      mTimeoutMs(bus::attTimeoutMilliseconds()), mLinks(bus::linkRecord(mAddress)), mClosing(false),
      mLinkUsed(false), mLinkLatestRequest(0), mSendingOn(nullptr), mSendingTick(0),
      mSendingLinkGivenUp(false), mSendingLossRecorded(false), mReady(false), mConnectRequested(true),
      mAttempting(false), mAttempts(0), mLastAttemptTimedOut(false), mPending(nullptr), mRunning(nullptr),
      mNextReliableWrite(1), mServicesKnown(false)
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

} // namespace ble
} // namespace platform
} // namespace trevalk
