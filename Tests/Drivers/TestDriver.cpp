// A small driver library for the framework host's tests. It writes each
// framework call into a journal that the tests read through TestDriverJournal,
// and answers control codes that exercise the request life cycle.
#include "comserver.h"
#include "windows.h"
#include "winsmcrd.h"
#include "wudfddi.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using trevalk::platform::com::ComModule;
using trevalk::platform::com::ComObject;
using trevalk::platform::com::ComPtr;
using trevalk::platform::com::createInstance;

namespace
{
// Control codes of the test driver.
const ULONG kEcho = 1;          // output: the input bytes, as many as fit
const ULONG kPark = 2;          // marked cancelable and left pending
const ULONG kCompleteTwice = 3; // completed with S_OK, then with E_FAIL
const ULONG kRendezvous = 4;    // waits until two of them are handled at once
const ULONG kGatedPark = 5;     // waits for kOpenGate, then marked cancelable
const ULONG kOpenGate = 6;
const ULONG kHold = 7;   // kept by the driver, never completed
const ULONG kThread = 8; // output: the id of the thread that delivered it (4 bytes)

std::mutex journalLock;
std::string journal;

// Appends one entry and its ';' terminator under journalLock, so entries from concurrent callbacks
// never interleave.
void note(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(journalLock);
    journal += entry;
    journal += ';';
}

// stateLock guards inRendezvous, gateOpen and held, and stateChanged is notified after each change
// that a waiter may be waiting for.
std::mutex stateLock;
std::condition_variable stateChanged;
int inRendezvous = 0;
bool gateOpen = false;
std::vector<ComPtr<IWDFIoRequest>> held;
// Set only around the MarkCancelable call in gatedPark; being thread_local, it lets OnCancel tell
// whether it runs on that same thread, inside that call.
thread_local bool insideMarkCancelable = false;

class TestDevice : public ComObject<IPnpCallbackHardware, IPnpCallback, IRequestCallbackCancel,
                                    IQueueCallbackDeviceIoControl>
{
public:
    STDMETHODIMP OnPrepareHardware(IWDFDevice* device) override
    {
        note("OnPrepareHardware");
        // The device itself is the queue's callback, and parallel dispatch lets several requests
        // be in OnDeviceIoControl at once, which kRendezvous needs in order to pair up.
        return device->CreateIoQueue(identity(), TRUE, WdfIoQueueDispatchParallel, FALSE, TRUE, nullptr);
    }
    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override
    {
        note("OnReleaseHardware");
        return S_OK;
    }
    STDMETHODIMP OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE) override
    {
        note("OnD0Entry");
        return S_OK;
    }
    STDMETHODIMP OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE) override
    {
        note("OnD0Exit");
        return S_OK;
    }
    STDMETHODIMP_(void) OnSurpriseRemoval(IWDFDevice*) override { note("OnSurpriseRemoval"); }
    STDMETHODIMP OnQueryRemove(IWDFDevice*) override
    {
        note("OnQueryRemove");
        return S_OK;
    }
    STDMETHODIMP OnQueryStop(IWDFDevice*) override
    {
        note("OnQueryStop");
        return S_OK;
    }
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest* request) override
    {
        note(insideMarkCancelable ? "OnCancel inside MarkCancelable" : "OnCancel");
        // Every cancelled request is completed here with ERROR_CANCELLED and no bytes.
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    }

    STDMETHODIMP_(void)
    OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T inputLength,
                      SIZE_T outputLength) override
    {
        switch (code)
        {
        case kEcho:
            echo(request, inputLength, outputLength);
            return;
        case kPark:
            // Left pending after this call; the request ends only through OnCancel.
            request->MarkCancelable(this);
            note("parked");
            return;
        case kCompleteTwice:
            request->Complete(S_OK);
            request->Complete(E_FAIL);
            return;
        case kRendezvous:
            // rendezvous returns false after its 10-second wait, which becomes ERROR_TIMEOUT.
            request->CompleteWithInformation(rendezvous() ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0);
            return;
        case kGatedPark:
            gatedPark(request);
            return;
        case kOpenGate:
        {
            // Set under stateLock and notified after the lock is released; gatedPark clears the
            // flag again, so each open lets one waiter through.
            std::lock_guard<std::mutex> guard(stateLock);
            gateOpen = true;
        }
            stateChanged.notify_all();
            request->CompleteWithInformation(S_OK, 0);
            return;
        case kHold:
        {
            std::lock_guard<std::mutex> guard(stateLock);
            // Stored and never completed here; OnDeinitialize clears the list.
            held.emplace_back(request);
            note("held");
            return;
        }
        case kThread:
        {
            ComPtr<IWDFMemory> output;
            request->GetOutputMemory(output.put());
            DWORD id = GetCurrentThreadId();
            // Without output memory nothing is copied, and the request completes with E_INVALIDARG
            // and 0 bytes.
            const HRESULT result = output ? output->CopyFromBuffer(0, &id, sizeof id) : E_INVALIDARG;
            request->CompleteWithInformation(result, SUCCEEDED(result) ? sizeof id : 0);
            return;
        }
        default:
            request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), 0);
        }
    }

private:
    static void echo(IWDFIoRequest* request, SIZE_T inputLength, SIZE_T outputLength)
    {
        ComPtr<IWDFMemory> input;
        ComPtr<IWDFMemory> output;
        request->GetInputMemory(input.put());
        request->GetOutputMemory(output.put());
        SIZE_T inputSize = 0;
        void* data = input ? input->GetDataBuffer(&inputSize) : nullptr;
        // Any missing buffer, or any size differing from what the framework reported, fails the
        // request with ERROR_INVALID_DATA.
        if (!input || !output || inputSize != inputLength || output->GetSize() != outputLength)
        {
            request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0);
            return;
        }
        // Copies as much as fits, e.g. 10 input bytes into a 4-byte output copy 4 and report 4.
        const SIZE_T count = std::min(inputSize, outputLength);
        const HRESULT result = output->CopyFromBuffer(0, data, count);
        request->CompleteWithInformation(result, SUCCEEDED(result) ? count : 0);
    }

    static bool rendezvous()
    {
        std::unique_lock<std::mutex> guard(stateLock);
        // Callers pair in arrival order: the first gets group 0 and waits for a count of 2; the
        // second also gets group 0, raises the count to 2 and returns at once; the third gets
        // group 1 and waits for 4.
        const int group = inRendezvous / 2;
        ++inRendezvous;
        stateChanged.notify_all();
        // True once the partner of this group has arrived, false if 10 seconds pass first.
        return stateChanged.wait_for(guard, std::chrono::seconds(10),
                                     [group] { return inRendezvous >= 2 * group + 2; });
    }

    void gatedPark(IWDFIoRequest* request)
    {
        note("at the gate");
        {
            std::unique_lock<std::mutex> guard(stateLock);
            // The wait's result is ignored, so after 10 seconds without an open gate the request
            // goes on to MarkCancelable anyway.
            stateChanged.wait_for(guard, std::chrono::seconds(10), [] { return gateOpen; });
            gateOpen = false;
        }
        // Lets OnCancel record whether the framework calls it synchronously from inside
        // MarkCancelable, e.g. for a request that was already cancelled.
        insideMarkCancelable = true;
        request->MarkCancelable(this);
        insideMarkCancelable = false;
    }
};

class TestDriver : public ComObject<IDriverEntry>
{
public:
    ~TestDriver() override { note("~TestDriver"); }

    STDMETHODIMP OnInitialize(IWDFDriver*) override
    {
        note("OnInitialize");
        return S_OK;
    }
    STDMETHODIMP OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override
    {
        note("OnDeviceAdd");
        // The device becomes the power-policy owner before CreateDevice uses init.
        init->SetPowerPolicyOwnership(TRUE);
        auto device = ComPtr<TestDevice>::attach(new TestDevice());
        ComPtr<IWDFDevice> wdfDevice;
        HRESULT result = driver->CreateDevice(init, device->identity(), wdfDevice.put());
        if (SUCCEEDED(result))
            result = wdfDevice->CreateDeviceInterface(&GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
        return result;
    }
    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override
    {
        note("OnDeinitialize");
        std::lock_guard<std::mutex> guard(stateLock);
        // Drops the requests kept by kHold when the driver shuts down.
        held.clear();
    }
};

// {34B8DC04-5743-47E3-89DB-85A4460E467B}
const CLSID CLSID_TestDriver = {0x34B8DC04, 0x5743, 0x47E3, {0x89, 0xDB, 0x85, 0xA4, 0x46, 0x0E, 0x46, 0x7B}};

// Maps CLSID_TestDriver to the factory of TestDriver; DllGetClassObject answers through this
// table.
ComModule module{{&CLSID_TestDriver, &createInstance<TestDriver>}};
} // namespace

extern "C" __attribute__((visibility("default"))) const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 9};

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason,
                                                                      LPVOID reserved)
{
    // Records the reason code, so a test sees each load and unload in the journal.
    note("DllMain " + std::to_string(reason));
    return module.DllMain(reason, reserved);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                            LPVOID* ppv)
{
    return module.DllGetClassObject(rclsid, riid, ppv);
}

/// The framework calls made so far, each followed by ';'.
// Opens the gate of kGatedPark without a request (for a host that takes none).
extern "C" __attribute__((visibility("default"))) void TestDriverOpenGate()
{
    {
        // Does what kOpenGate does, and wakes a gatedPark waiter the same way.
        std::lock_guard<std::mutex> guard(stateLock);
        gateOpen = true;
    }
    stateChanged.notify_all();
}

extern "C" __attribute__((visibility("default"))) const char* TestDriverJournal()
{
    std::lock_guard<std::mutex> guard(journalLock);
    // The returned pointer refers to this static copy, which stays valid until the next call
    // replaces it.
    static std::string copy;
    copy = journal;
    return copy.c_str();
}
