// An open BLE device handle: the central's side of one device folder on the
// simulated bus, with its link, registrations, the receive thread and the cache
// of what discovery (GattDiscovery) found. Opening, closing and the values are
// in BleDevice.cpp, the link and its receive thread in BleLink.cpp, the
// discovery cache in BleDiscoveryCache.cpp, the registrations and the dispatch
// of value-changed events in BleValueChanged.cpp; BleResults.h holds the
// results they share.
//
// Threads. The handle's receive thread is the only one that connects and reads
// the link: it performs each (re)connection (MTU exchange, then the client
// characteristic configurations this handle wrote), hands responses to the
// caller that waits for them, and runs the value-changed callbacks, one at a
// time, in arrival order. Other threads send requests one at a time and wait
// for their answer. A request made from inside a callback is carried out by the
// receive thread itself; notifications that arrive meanwhile are delivered
// after the callback returns.
#pragma once

#include "../Bus/LinkLosses.h"
#include "../Handle/KernelObject.h"
#include "AttProtocol.h"
#include "AttSocket.h"
#include "GattDiscovery.h"
#include "bluetoothleapis.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ble
{

class BleDevice;

/// One BluetoothGATTRegisterEvent registration; released by
/// BluetoothGATTUnregisterEvent, not by CloseHandle.
class BleRegistration : public KernelObject
{
public:
    BleRegistration(std::weak_ptr<BleDevice> device, std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics,
                    PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID context);
    bool closableByCloseHandle() const override;

    /// The registered characteristic whose value handle this is, or null.
    const BTH_LE_GATT_CHARACTERISTIC* findByValueHandle(USHORT valueHandle) const;

    const std::weak_ptr<BleDevice> device;
    const std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
    const PFNBLUETOOTH_GATT_EVENT_CALLBACK callback;
    const PVOID context;
};

class BleDevice : public KernelObject, public std::enable_shared_from_this<BleDevice>
{
public:
    /// Opens the device named by a device path: CreateFileA for BLE paths.
    /// INVALID_HANDLE_VALUE with the last error set when the path names no
    /// device folder.
    static HANDLE open(const std::string& path, DWORD creationDisposition);
    /// Whether CreateFileA should hand this path to open: either form of a
    /// device path (see Bus/BusDirectory.h).
    static bool isDevicePath(const std::string& path);

    ~BleDevice() override;
    void onClose() override;

    HRESULT services(std::vector<BTH_LE_GATT_SERVICE>& out);
    /// service null: the service that the device path names.
    HRESULT characteristics(const BTH_LE_GATT_SERVICE* service, std::vector<BTH_LE_GATT_CHARACTERISTIC>& out);
    HRESULT descriptors(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                        std::vector<BTH_LE_GATT_DESCRIPTOR>& out);
    HRESULT read(USHORT attributeHandle, Bytes& value);
    HRESULT write(USHORT attributeHandle, const Bytes& value);
    HRESULT write(USHORT attributeHandle, const std::uint8_t* value, std::size_t size);
    /// Writes a client characteristic configuration and remembers it for the
    /// next connections of this handle (value 0 forgets it).
    HRESULT writeClientConfiguration(USHORT descriptorHandle, std::uint16_t value);

    HRESULT beginReliableWrite(BTH_LE_GATT_RELIABLE_WRITE_CONTEXT& context);
    HRESULT endReliableWrite(BTH_LE_GATT_RELIABLE_WRITE_CONTEXT context);

    HRESULT registerValueChanged(std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics,
                                 PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID context,
                                 HANDLE& eventHandle);
    /// Ends a registration; waits for its running callback unless called on the
    /// receive thread.
    void unregister(const std::shared_ptr<BleRegistration>& registration);

private:
    enum class PendingState
    {
        Waiting,
        Answered,
        Failed
    };
    struct Pending
    {
        std::uint8_t requestOpcode;
        PendingState state;
        HRESULT failure;
        Bytes response;
    };

    BleDevice(std::string folder, std::string address, const GUID& service);
    void start();
    void run();

    bool onReceiveThread() const;
    HRESULT linkReady();
    /// With mLock held, off the receive thread: waits until the link is
    /// ready (S_OK), the attempts that the call counts on have ended without
    /// one (kNotConnected: the attempt under way, if any, and one that began
    /// after the call's request), or the handle closes (kAborted).
    HRESULT waitReady(std::unique_lock<std::mutex>& lock);
    /// Sends a request and waits for its answer. A request that the link
    /// refused (gone before a byte of it went) is sent once more on the next
    /// link; one that went out is never sent again.
    HRESULT transact(const Bytes& request, Bytes& response);
    /// One try of transact on another thread: waits for a ready link, sends,
    /// waits for the answer. refused: the link was gone and refused the request.
    HRESULT transactOnce(const Bytes& request, Bytes& response, bool& refused);
    HRESULT transactOnReceiveThread(const Bytes& request, Bytes& response);
    /// One try of transactOnReceiveThread; refused as for transactOnce.
    HRESULT transactOnReceiveThreadOnce(const Bytes& request, Bytes& response, bool& refused);
    /// Sends on link and reads it until the answer came; refused as for
    /// transactOnce. callersRequest: a caller's request, not the handshake's.
    HRESULT exchangeInline(const std::shared_ptr<AttSocket>& link, const Bytes& request, Bytes& response,
                           bool& refused, bool callersRequest);
    /// The receive thread's loop; returns once the handle is closing.
    void serve();
    void connectAttempt();
    /// Enters a connected socket as the handle's link, not ready yet; false,
    /// and nothing entered, once the handle is closing (a close shuts down
    /// only the link it finds).
    bool enterNewLink(const std::shared_ptr<AttSocket>& link);
    /// The set-up of a new link: the MTU exchange and the client
    /// configurations written again. S_OK, or the first failure.
    HRESULT handshake(const std::shared_ptr<AttSocket>& link);
    /// Gives up link (if it is still the handle's), failing the request that
    /// waits on it. A link that carried a caller's request and is lost while
    /// the handle stays open is recorded as lost (see Bus/LinkLosses.h).
    /// Throws nothing.
    void dropLink(const std::shared_ptr<AttSocket>& link) noexcept;
    /// dropLink of the handle's link, if it has one.
    void dropCurrentLink() noexcept;
    /// A caller's request is about to be sent on link: it takes the next tick
    /// of the device's clock now, before any of it goes, so that a reading of
    /// enumeration that comes after this moment, and reports the device
    /// disconnected, covers the command that the request belongs to.
    /// Called with mLock held.
    void requestGoingOutLocked(const std::shared_ptr<AttSocket>& link) noexcept;
    /// The send of that request has ended; wentOut: at least in part (not
    /// refused unsent). Then the link has carried a request, as of its tick.
    /// A link given up meanwhile has its loss recorded once: by the give-up,
    /// or here when the give-up recorded none. Called with mLock held.
    void requestSentLocked(const std::shared_ptr<AttSocket>& link, bool wentOut) noexcept;
    /// Logs the exception being handled on the receive thread, with its text,
    /// as an error of the system log; during: the work that failed. Throws
    /// nothing.
    void logFailure(const char* during) const noexcept;
    /// Takes pdu's bytes (a response or a deferred notification keeps them).
    void handleIncoming(const std::shared_ptr<AttSocket>& link, Bytes& pdu, bool deferNotifications);
    void drainDeferred();
    void dispatch(const Bytes& notification);
    bool hasActiveRegistration() const;

    /// Discovery over this handle's link; its results go to the cache below.
    GattDiscovery discovery();
    HRESULT knownServices(std::vector<GattDiscovery::Service>& services);
    HRESULT knownCharacteristics(USHORT serviceHandle,
                                 std::vector<GattDiscovery::Characteristic>& characteristics);

    const std::string mAddress;
    const GUID mService;
    const std::string mSocketPath;
    const DWORD mTimeoutMs;
    // This device's link record, shared by every handle to it; made with the
    // handle, so that recording a loss never allocates.
    const std::shared_ptr<bus::LinkRecord> mLinks;

    // Guards the link state, the pending request, the registrations and the
    // client configurations below.
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::thread mThread;
    std::thread::id mThreadId;
    bool mClosing;
    std::shared_ptr<AttSocket> mLink;
    // Whether a caller's request went out on the link (the handshake's own
    // requests do not count), and the tick of mLinks's clock that the latest
    // one took.
    bool mLinkUsed;
    std::uint64_t mLinkLatestRequest;
    // The caller's request on its way out (from its tick to the end of its
    // send; one at a time), the link it is sent on, and whether that link
    // was given up meanwhile and its loss recorded then.
    const AttSocket* mSendingOn;
    std::uint64_t mSendingTick;
    bool mSendingLinkGivenUp;
    bool mSendingLossRecorded;
    bool mReady;
    // A caller waits for a link: the receive thread makes an attempt. Taken
    // back as the attempt begins, and when an attempt sets up a link.
    bool mConnectRequested;
    bool mAttempting;
    unsigned long long mAttempts;
    // Whether the latest connection attempt failed by its time-out.
    bool mLastAttemptTimedOut;
    Pending* mPending;
    std::map<USHORT, std::uint16_t> mClientConfigurations;
    std::vector<std::shared_ptr<BleRegistration>> mRegistrations;
    const BleRegistration* mRunning;
    std::set<BTH_LE_GATT_RELIABLE_WRITE_CONTEXT> mReliableWrites;
    BTH_LE_GATT_RELIABLE_WRITE_CONTEXT mNextReliableWrite;

    // One outstanding request at a time, as ATT requires.
    std::mutex mRequestLock;

    // Discovery results; filled once, never held during a request.
    std::mutex mCacheLock;
    bool mServicesKnown;
    std::vector<GattDiscovery::Service> mServices;

    // Notifications read while the receive thread waited for a response;
    // touched by the receive thread only.
    std::deque<Bytes> mDeferred;
};

} // namespace ble
} // namespace platform
} // namespace trevalk
