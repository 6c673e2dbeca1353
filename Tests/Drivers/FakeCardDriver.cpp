// A reader driver with a fake card for the IFD handler's tests. It answers the
// smart-card requests with the reader driver's statuses: a card is inserted
// and removed through FakeCardSetPresent, powered with the answer-to-reset
// 3B 80 01 81 (T=1 only), and answers every command APDU with its own bytes
// followed by 90 00. FakeCardJournal lists the power actions and transmit
// headers seen. FakeCardHoldPower keeps power requests in the driver until it
// lets them go, as a driver whose token does not answer keeps them.
// In another process (pcscd), with TREVALK_FAKE_CARD_CONTROL naming a socket
// path when the device is prepared, the device binds a Unix datagram socket
// there and takes "insert" and "remove" from it until its hardware is released.
#include "../Support/HexText.h"
#include "comserver.h"
#include "windows.h"
#include "winsmcrd.h"
#include "wudfddi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using trevalk::platform::com::ComModule;
using trevalk::platform::com::ComObject;
using trevalk::platform::com::ComPtr;
using trevalk::platform::com::createInstance;

namespace
{
const HRESULT kNoMedia = static_cast<HRESULT>(0xC0000178L);
const HRESULT kInvalidDeviceState = static_cast<HRESULT>(0xC0000184L);
const std::vector<BYTE> kAtr = {0x3B, 0x80, 0x01, 0x81};

// Recursive: MarkCancelable may call OnCancel on the parking thread.
std::recursive_mutex cardLock;
bool present = false;
bool powered = false;
std::string journal;
ComPtr<IWDFIoRequest> parkedIsPresent;
ComPtr<IWDFIoRequest> parkedIsAbsent;

// Power requests held in the driver (FakeCardHoldPower), apart from the card:
// other requests go on meanwhile. The lock and its condition are never
// destroyed: a request still held when the process exits (after a close that
// gave up) waits on them while exit runs.
std::mutex& holdLock = *new std::mutex;
std::condition_variable& holdChanged = *new std::condition_variable;
bool holdingPower = false;
int heldPowerRequests = 0;
// Between OnPrepareHardware and OnReleaseHardware.
bool hardwarePrepared = false;

void waitWhilePowerIsHeld()
{
    std::unique_lock<std::mutex> lock(holdLock);
    ++heldPowerRequests;
    holdChanged.notify_all();
    holdChanged.wait(lock, [] { return !holdingPower; });
    --heldPowerRequests;
}

void note(const std::string& entry)
{
    journal += entry;
    journal += ';';
}

std::vector<BYTE> inputOf(IWDFIoRequest* request)
{
    ComPtr<IWDFMemory> memory;
    request->GetInputMemory(memory.put());
    if (!memory)
        return {};
    SIZE_T size = 0;
    const BYTE* data = static_cast<const BYTE*>(memory->GetDataBuffer(&size));
    return std::vector<BYTE>(data, data + size);
}

LONG intOf(const std::vector<BYTE>& input)
{
    if (input.size() < 4)
        return -1;
    return static_cast<LONG>(input[0] | (input[1] << 8) | (input[2] << 16) |
                             (static_cast<ULONG>(input[3]) << 24));
}

void answer(IWDFIoRequest* request, const std::vector<BYTE>& bytes)
{
    ComPtr<IWDFMemory> memory;
    request->GetOutputMemory(memory.put());
    if (!memory || FAILED(memory->CopyFromBuffer(0, const_cast<BYTE*>(bytes.data()), bytes.size())))
    {
        request->Complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        return;
    }
    request->CompleteWithInformation(S_OK, bytes.size());
}

void answerInt(IWDFIoRequest* request, ULONG value)
{
    answer(request, {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)});
}

void finish(IWDFIoRequest* request, HRESULT status)
{
    request->CompleteWithInformation(status, 0);
}

/// Completes a parked request with S_OK unless its cancel is under way.
void release(ComPtr<IWDFIoRequest> request)
{
    if (request && request->UnmarkCancelable() == S_OK)
        finish(request.get(), S_OK);
}

/// Inserts (true) or removes (false) the card; completes the parked request
/// that waits for the change. A removed card is no longer powered.
void setPresent(bool inserted)
{
    ComPtr<IWDFIoRequest> waiting;
    {
        std::lock_guard<std::recursive_mutex> guard(cardLock);
        present = inserted;
        if (!inserted)
            powered = false;
        waiting = std::move(inserted ? parkedIsPresent : parkedIsAbsent);
    }
    release(std::move(waiting));
}

/// The control socket of a driver loaded in another process: binds the
/// datagram socket at path and applies "insert" and "remove" on a thread of
/// its own until stopped; a path that cannot be bound leaves it idle.
class ControlSocket
{
public:
    explicit ControlSocket(const std::string& path) : mPath(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path) || ::pipe(mWake) != 0)
            return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        mSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (mSocket < 0 || ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        mThread = std::thread([this] { serve(); });
    }
    ~ControlSocket()
    {
        if (mThread.joinable())
        {
            const char stop = 's';
            (void)!::write(mWake[1], &stop, 1);
            mThread.join();
            ::unlink(mPath.c_str());
        }
        for (int fd : {mSocket, mWake[0], mWake[1]})
            if (fd >= 0)
                ::close(fd);
    }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    void serve()
    {
        for (;;)
        {
            pollfd fds[2] = {{mSocket, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
                return;
            char command[16];
            const ssize_t size = ::recv(mSocket, command, sizeof command, 0);
            if (size <= 0)
                continue;
            const std::string text(command, static_cast<std::size_t>(size));
            if (text == "insert" || text == "remove")
                setPresent(text == "insert");
        }
    }

    std::string mPath;
    int mSocket = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
};

class FakeCardDevice
    : public ComObject<IPnpCallbackHardware, IRequestCallbackCancel, IQueueCallbackDeviceIoControl>
{
public:
    STDMETHODIMP OnPrepareHardware(IWDFDevice* device) override
    {
        if (const char* path = std::getenv("TREVALK_FAKE_CARD_CONTROL"))
            mControl.reset(new ControlSocket(path));
        {
            std::lock_guard<std::mutex> guard(holdLock);
            hardwarePrepared = true;
        }
        return device->CreateIoQueue(identity(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE, nullptr);
    }
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override
    {
        mControl.reset();
        std::lock_guard<std::mutex> guard(holdLock);
        hardwarePrepared = false;
        return S_OK;
    }

    STDMETHODIMP_(void) OnCancel(IWDFIoRequest* request) override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(cardLock);
            note("cancel");
            if (parkedIsPresent.get() == request)
                parkedIsPresent.reset();
            if (parkedIsAbsent.get() == request)
                parkedIsAbsent.reset();
        }
        finish(request, HRESULT_FROM_WIN32(ERROR_CANCELLED));
    }

    STDMETHODIMP_(void)
    OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T, SIZE_T) override
    {
        const std::vector<BYTE> input = inputOf(request);
        if (code == IOCTL_SMARTCARD_POWER)
            waitWhilePowerIsHeld();
        std::lock_guard<std::recursive_mutex> guard(cardLock);
        switch (code)
        {
        case IOCTL_SMARTCARD_POWER:
            power(request, intOf(input));
            return;
        case IOCTL_SMARTCARD_GET_STATE:
            answerInt(request, !present ? 1 : powered ? 6 : 3);
            return;
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
        {
            const bool wanted = code == IOCTL_SMARTCARD_IS_PRESENT;
            if (present == wanted)
            {
                finish(request, S_OK);
                return;
            }
            (wanted ? parkedIsPresent : parkedIsAbsent) = ComPtr<IWDFIoRequest>(request);
            request->MarkCancelable(this);
            return;
        }
        case IOCTL_SMARTCARD_TRANSMIT:
            transmit(request, input);
            return;
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            finish(request, !powered            ? kNoMedia
                            : intOf(input) == 2 ? S_OK
                                                : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
            return;
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            getAttribute(request, intOf(input));
            return;
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            finish(request, intOf(input) == 0x7FFF0002 ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
            return;
        default:
            finish(request, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
        }
    }

private:
    std::unique_ptr<ControlSocket> mControl;

    static void power(IWDFIoRequest* request, LONG action)
    {
        note("power " + std::to_string(action));
        switch (action)
        {
        case SCARD_POWER_DOWN:
            powered = false;
            finish(request, S_OK);
            return;
        case SCARD_COLD_RESET:
            powered = present;
            if (!present)
            {
                finish(request, kNoMedia);
                return;
            }
            answer(request, kAtr);
            return;
        case SCARD_WARM_RESET:
            if (!powered)
            {
                finish(request, kNoMedia);
                return;
            }
            answer(request, kAtr);
            return;
        default:
            finish(request, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
        }
    }

    static void transmit(IWDFIoRequest* request, const std::vector<BYTE>& input)
    {
        if (!powered)
        {
            finish(request, kNoMedia);
            return;
        }
        if (input.size() < 8)
        {
            finish(request, kInvalidDeviceState);
            return;
        }
        note("header " + trevalk::test::hexFromBytes(std::vector<BYTE>(input.begin(), input.begin() + 8)));
        if (intOf(input) != 2)
        {
            finish(request, kInvalidDeviceState);
            return;
        }
        std::vector<BYTE> response = {2, 0, 0, 0, 8, 0, 0, 0};
        response.insert(response.end(), input.begin() + 8, input.end());
        response.push_back(0x90);
        response.push_back(0x00);
        answer(request, response);
    }

    static void getAttribute(IWDFIoRequest* request, LONG attribute)
    {
        if (attribute != static_cast<LONG>(SCARD_ATTR_VENDOR_NAME))
        {
            finish(request, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
            return;
        }
        const char vendor[] = "trevalk";
        ComPtr<IWDFMemory> memory;
        request->GetOutputMemory(memory.put());
        if (!memory)
        {
            request->Complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
            return;
        }
        const SIZE_T count = std::min<SIZE_T>(sizeof vendor, memory->GetSize());
        memory->CopyFromBuffer(0, const_cast<char*>(vendor), count);
        request->CompleteWithInformation(S_OK, count);
    }
};

class FakeCardDriver : public ComObject<IDriverEntry>
{
public:
    STDMETHODIMP OnInitialize(IWDFDriver*) override { return S_OK; }
    STDMETHODIMP OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override
    {
        auto device = ComPtr<FakeCardDevice>::attach(new FakeCardDevice());
        ComPtr<IWDFDevice> wdfDevice;
        return driver->CreateDevice(init, device->identity(), wdfDevice.put());
    }
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override {}
};

// The reader driver's class: {B33DFE9C-E3C9-4F1A-8758-C2A8F800748F}
const CLSID kReaderDriverClass = {
    0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x8F}};

ComModule module{{&kReaderDriverClass, &createInstance<FakeCardDriver>}};
} // namespace

extern "C" __attribute__((visibility("default"))) const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 9};

/// Each load of the driver starts with no card and an empty journal.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason,
                                                                      LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        std::lock_guard<std::recursive_mutex> guard(cardLock);
        present = false;
        powered = false;
        journal.clear();
    }
    return module.DllMain(reason, reserved);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                            LPVOID* ppv)
{
    return module.DllGetClassObject(rclsid, riid, ppv);
}

/// Inserts (true) or removes (false) the card, as setPresent above.
extern "C" __attribute__((visibility("default"))) void FakeCardSetPresent(bool inserted)
{
    setPresent(inserted);
}

/// The power actions and transmit headers seen so far, each followed by ';'.
extern "C" __attribute__((visibility("default"))) const char* FakeCardJournal()
{
    std::lock_guard<std::recursive_mutex> guard(cardLock);
    static std::string copy;
    copy = journal;
    return copy.c_str();
}

/// Holds (true) every power request in the driver, before it reaches the
/// card, until called with false.
extern "C" __attribute__((visibility("default"))) void FakeCardHoldPower(bool hold)
{
    std::lock_guard<std::mutex> guard(holdLock);
    holdingPower = hold;
    holdChanged.notify_all();
}

/// How many power requests are held now.
extern "C" __attribute__((visibility("default"))) int FakeCardHeldPowerRequests()
{
    std::lock_guard<std::mutex> guard(holdLock);
    return heldPowerRequests;
}

/// Whether the device's hardware is prepared (and not yet released).
extern "C" __attribute__((visibility("default"))) bool FakeCardHardwarePrepared()
{
    std::lock_guard<std::mutex> guard(holdLock);
    return hardwarePrepared;
}
