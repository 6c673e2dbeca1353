// The pcsc-lite IFD handler (API version 3): pcscd's entry points over one
// reader channel. Each entry point finds the channel of its LUN under the
// handler lock, makes one request through the channel without it and
// translates the completion status with toResponse(). No request holds the
// lock, so a request that waits for a token that hangs holds up no entry
// point in the handler, and IFDHCloseChannel keeps its bound (what the
// driver serialises, it serialises). A channel is created only once the
// teardown of the channel before it has ended. No exception leaves an entry
// point.
#include "IfdReader.h"

// pcsc-lite declares the entry points without C linkage of their own.
extern "C"
{
#include <ifdhandler.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using trevalk::platform::ifd::IfdAnswer;
using trevalk::platform::ifd::IfdReader;

namespace
{
// The driver library's file name, looked for beside this handler.
const char* const kDriverFileName = "libtvPCSCKW7R.so";
// How long IFDHCloseChannel waits for the framework's teardown.
constexpr std::chrono::seconds kCloseTimeout(10);
// How long IFDHCreateChannel waits for a teardown that outlasted its close.
constexpr std::chrono::seconds kTeardownWaitTimeout(10);
// The longest response APDU: 65536 data bytes and the status word.
constexpr std::size_t kMaxResponse = 65538;

/// A reader channel: the driver running in the host and the answer-to-reset
/// of the last power-up or reset (empty while the card is not powered).
struct Channel
{
    std::shared_ptr<IfdReader> reader;
    std::vector<std::uint8_t> atr;
};

std::mutex handlerLock;
std::map<DWORD, Channel> channels;
// The teardown of the channel closed last. The driver keeps its reader, its
// token and their state process-wide and lets them go at the end of its
// teardown: a channel created while an earlier teardown still ran would have
// them taken away from under it (its card reported removed, its transmits
// failing) when that teardown ends. Ready once it has ended; its thread
// keeps the state alive until then.
std::shared_future<void> lastTeardown;

/// The driver's completion statuses in pcsc-lite's terms; notSupported is
/// what the calling entry point answers for a request the driver refuses.
RESPONSECODE toResponse(std::uint32_t status, RESPONSECODE notSupported = IFD_NOT_SUPPORTED)
{
    switch (status)
    {
    case 0x00000000: // S_OK
        return IFD_SUCCESS;
    case 0xC0000178: // STATUS_NO_MEDIA: no token, or no card connection
        return IFD_ICC_NOT_PRESENT;
    case 0x80070032: // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
        return notSupported;
    case 0x8007001F: // HRESULT_FROM_WIN32(ERROR_GEN_FAILURE): the output does not fit
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    case IfdReader::kNotReady: // the device is not started
        return IFD_NO_SUCH_DEVICE;
    case 0x800704C7: // HRESULT_FROM_WIN32(ERROR_CANCELLED)
        return IFD_RESPONSE_TIMEOUT;
    default: // STATUS_INVALID_DEVICE_STATE and anything else on the way to the card
        return IFD_COMMUNICATION_ERROR;
    }
}

/// The translated status of a request that needs a powered card. The driver
/// completes such a request with STATUS_NO_MEDIA both when the slot is empty
/// and when the card in it is not powered (after a power down). pcscd takes
/// IFD_ICC_NOT_PRESENT from a card operation for the card's removal and
/// keeps the reader empty until its polling sees the card arrive, which it
/// never does for a card that stayed; so that answer is given only while the
/// driver reports the slot empty, and a card that is there but not powered
/// gets notPowered, an error that leaves it present.
RESPONSECODE toCardResponse(IfdReader& reader, std::uint32_t status, RESPONSECODE notSupported,
                            RESPONSECODE notPowered)
{
    const RESPONSECODE response = toResponse(status, notSupported);
    if (response != IFD_ICC_NOT_PRESENT)
        return response;
    bool present = true;
    if (reader.cardState(&present) == 0 && !present)
        return IFD_ICC_NOT_PRESENT;
    return notPowered;
}

/// The channel's reader, or nothing for a LUN without an open channel.
std::shared_ptr<IfdReader> findReader(DWORD lun)
{
    auto found = channels.find(lun);
    return found == channels.end() ? nullptr : found->second.reader;
}

/// findReader() under the handler lock; the request is then made without
/// it (a request must not hold up the other entry points).
std::shared_ptr<IfdReader> lockedFindReader(DWORD lun)
{
    std::lock_guard<std::mutex> guard(handlerLock);
    return findReader(lun);
}

/// Keeps the answer-to-reset of a power action for TAG_IFD_ATR, if the
/// channel that made it is still open (it may have been closed meanwhile).
void keepAtr(DWORD lun, const std::shared_ptr<IfdReader>& reader, const std::vector<std::uint8_t>& atr)
{
    std::lock_guard<std::mutex> guard(handlerLock);
    auto found = channels.find(lun);
    if (found != channels.end() && found->second.reader == reader)
        found->second.atr = atr;
}

std::string driverLibraryPath()
{
    if (const char* path = std::getenv("TREVALK_DRIVER_LIBRARY"); path != nullptr && *path != '\0')
        return path;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&IFDHCreateChannel), &info) == 0 || info.dli_fname == nullptr)
        return kDriverFileName;
    std::string self = info.dli_fname;
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? kDriverFileName : self.substr(0, slash + 1) + kDriverFileName;
}

RESPONSECODE openChannel(DWORD lun)
{
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWaitTimeout;
    for (;;)
    {
        std::shared_future<void> running;
        {
            std::lock_guard<std::mutex> guard(handlerLock);
            // The driver keeps its reader state process-wide: one channel at a
            // time, and none before the teardown of the one before has ended.
            if (!channels.empty())
                return IFD_COMMUNICATION_ERROR;
            if (!lastTeardown.valid() ||
                lastTeardown.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            {
                lastTeardown = {};
                auto reader = std::make_shared<IfdReader>(driverLibraryPath());
                const std::uint32_t status = reader->start();
                if (status != 0)
                    return IFD_COMMUNICATION_ERROR;
                channels[lun].reader = std::move(reader);
                return IFD_SUCCESS;
            }
            running = lastTeardown;
        }
        // Waited for without the lock: the other entry points answer meanwhile.
        if (running.wait_until(deadline) != std::future_status::ready)
        {
            std::cerr << "trevalk IFD handler: no channel is created: the teardown of the channel closed "
                         "before still runs after "
                      << kTeardownWaitTimeout.count() << " s" << std::endl;
            return IFD_COMMUNICATION_ERROR;
        }
    }
}

/// Writes a value of 'size' bytes at value, checking the caller's length.
RESPONSECODE putCapability(PDWORD length, PUCHAR value, const void* data, std::size_t size)
{
    if (*length < size)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (size > 0)
        std::memcpy(value, data, size);
    *length = size;
    return IFD_SUCCESS;
}

RESPONSECODE pollForEvent(DWORD lun, int timeoutMs);
RESPONSECODE stopPolling(DWORD lun);

template <typename Body> RESPONSECODE guarded(Body body)
{
    try
    {
        return body();
    }
    catch (...)
    {
        return IFD_COMMUNICATION_ERROR;
    }
}

/// Finds the LUN's reader and asks it whether a card is present:
/// IFD_NO_SUCH_DEVICE without a reader, the translated status of a failed
/// state request, IFD_SUCCESS with reader and present set.
RESPONSECODE findCardState(DWORD lun, std::shared_ptr<IfdReader>& reader, bool& present)
{
    reader = lockedFindReader(lun);
    if (!reader)
        return IFD_NO_SUCH_DEVICE;
    return toResponse(reader->cardState(&present));
}

RESPONSECODE pollForEvent(DWORD lun, int timeoutMs)
{
    return guarded(
        [&]() -> RESPONSECODE
        {
            std::shared_ptr<IfdReader> reader;
            bool present = false;
            if (const RESPONSECODE response = findCardState(lun, reader, present); response != IFD_SUCCESS)
                return response;
            // An event and a time-out both send pcscd back to IFDHICCPresence.
            const std::uint32_t status = reader->waitForChange(present, timeoutMs);
            return status == IfdReader::kNotReady ? IFD_NO_SUCH_DEVICE : IFD_SUCCESS;
        });
}

RESPONSECODE stopPolling(DWORD lun)
{
    return guarded(
        [&]() -> RESPONSECODE
        {
            std::lock_guard<std::mutex> guard(handlerLock);
            std::shared_ptr<IfdReader> reader = findReader(lun);
            if (!reader)
                return IFD_NO_SUCH_DEVICE;
            reader->stopWaiting();
            return IFD_SUCCESS;
        });
}
} // namespace

extern "C"
{
    RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
    {
        (void)DeviceName; // the reader is found by the driver, not by a device node
        return guarded([&] { return openChannel(Lun); });
    }

    RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
    {
        (void)Channel;
        return guarded([&] { return openChannel(Lun); });
    }

    RESPONSECODE IFDHCloseChannel(DWORD Lun)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                std::shared_ptr<IfdReader> reader;
                auto done = std::make_shared<std::promise<void>>();
                const std::shared_future<void> teardown = done->get_future().share();
                {
                    std::lock_guard<std::mutex> guard(handlerLock);
                    reader = findReader(Lun);
                    if (!reader)
                        return IFD_NO_SUCH_DEVICE;
                    // The channel goes, and its teardown is recorded, together
                    // with the start of the teardown's thread: a create finds the
                    // channel or its teardown, and a thread that cannot start
                    // leaves the channel open.
                    std::thread(
                        [reader, done]
                        {
                            reader->stop();
                            done->set_value();
                        })
                        .detach();
                    channels.erase(Lun);
                    lastTeardown = teardown;
                }
                // The teardown runs on a thread of its own that keeps the reader; a
                // teardown that outlasts the time-out is left to finish there.
                reader.reset();
                return teardown.wait_for(kCloseTimeout) == std::future_status::ready
                           ? IFD_SUCCESS
                           : IFD_COMMUNICATION_ERROR;
            });
    }

    RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                if (Length == nullptr || Value == nullptr)
                    return IFD_COMMUNICATION_ERROR;
                std::unique_lock<std::mutex> guard(handlerLock);
                auto found = channels.find(Lun);
                if (found == channels.end())
                    return IFD_NO_SUCH_DEVICE;
                const Channel& channel = found->second;
                const UCHAR one = 1;
                const UCHAR zero = 0;
                switch (Tag)
                {
                case TAG_IFD_ATR:
                    return putCapability(Length, Value, channel.atr.data(), channel.atr.size());
                case TAG_IFD_SIMULTANEOUS_ACCESS:
                case TAG_IFD_SLOTS_NUMBER:
                    return putCapability(Length, Value, &one, 1);
                case TAG_IFD_THREAD_SAFE:
                case TAG_IFD_SLOT_THREAD_SAFE:
                case TAG_IFD_POLLING_THREAD_KILLABLE:
                    return putCapability(Length, Value, &zero, 1);
                case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
                {
                    RESPONSECODE (*poll)(DWORD, int) = &pollForEvent;
                    return putCapability(Length, Value, &poll, sizeof poll);
                }
                case TAG_IFD_STOP_POLLING_THREAD:
                {
                    RESPONSECODE (*stop)(DWORD) = &stopPolling;
                    return putCapability(Length, Value, &stop, sizeof stop);
                }
                default:
                    break;
                }
                // Reader attributes (class in the high word) are the driver's.
                if ((Tag >> 16) == 0 || Tag > 0xFFFFFFFFul)
                    return IFD_ERROR_TAG;
                const std::shared_ptr<IfdReader> reader = channel.reader;
                guard.unlock();
                const IfdAnswer answer = reader->getAttribute(static_cast<std::uint32_t>(Tag), *Length);
                const RESPONSECODE response = toResponse(answer.status, IFD_ERROR_TAG);
                if (response != IFD_SUCCESS)
                    return response;
                std::copy(answer.output.begin(), answer.output.end(), Value);
                *Length = answer.output.size();
                return IFD_SUCCESS;
            });
    }

    RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                if (Value == nullptr && Length > 0)
                    return IFD_COMMUNICATION_ERROR;
                const std::shared_ptr<IfdReader> reader = lockedFindReader(Lun);
                if (!reader)
                    return IFD_NO_SUCH_DEVICE;
                if ((Tag >> 16) == 0 || Tag > 0xFFFFFFFFul || Length > 0xFFFF)
                    return IFD_ERROR_TAG;
                return toResponse(reader->setAttribute(static_cast<std::uint32_t>(Tag), Value, Length),
                                  IFD_ERROR_TAG);
            });
    }

    RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                           UCHAR PTS3)
    {
        (void)Flags;
        (void)PTS1;
        (void)PTS2;
        (void)PTS3;
        return guarded(
            [&]() -> RESPONSECODE
            {
                const std::shared_ptr<IfdReader> reader = lockedFindReader(Lun);
                if (!reader)
                    return IFD_NO_SUCH_DEVICE;
                if (Protocol > 0xFFFFFFFFul)
                    return IFD_PROTOCOL_NOT_SUPPORTED;
                return toCardResponse(*reader, reader->setProtocol(static_cast<std::uint32_t>(Protocol)),
                                      IFD_PROTOCOL_NOT_SUPPORTED, IFD_ERROR_PTS_FAILURE);
            });
    }

    RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                std::unique_lock<std::mutex> guard(handlerLock);
                auto found = channels.find(Lun);
                if (found == channels.end())
                    return IFD_NO_SUCH_DEVICE;
                Channel& channel = found->second;
                const std::shared_ptr<IfdReader> reader = channel.reader;
                if (Action == IFD_POWER_DOWN)
                {
                    channel.atr.clear();
                    guard.unlock();
                    if (AtrLength != nullptr)
                        *AtrLength = 0;
                    return toResponse(reader->powerDown().status);
                }
                if (Action != IFD_POWER_UP && Action != IFD_RESET)
                    return IFD_NOT_SUPPORTED;
                if (Atr == nullptr || AtrLength == nullptr)
                    return IFD_COMMUNICATION_ERROR;
                *AtrLength = 0;
                // A reset of a card that is not powered is a power-up.
                const bool warm = Action == IFD_RESET && !channel.atr.empty();
                channel.atr.clear();
                guard.unlock();
                const IfdAnswer answer =
                    warm ? reader->warmReset(MAX_ATR_SIZE) : reader->coldReset(MAX_ATR_SIZE);
                const RESPONSECODE response = toResponse(answer.status, IFD_ERROR_POWER_ACTION);
                if (response != IFD_SUCCESS)
                    return response == IFD_ERROR_INSUFFICIENT_BUFFER ? IFD_ERROR_POWER_ACTION : response;
                if (answer.output.empty())
                    return IFD_ERROR_POWER_ACTION;
                keepAtr(Lun, reader, answer.output);
                std::copy(answer.output.begin(), answer.output.end(), Atr);
                *AtrLength = answer.output.size();
                return IFD_SUCCESS;
            });
    }

    RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                   PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                if (RxLength == nullptr)
                    return IFD_COMMUNICATION_ERROR;
                const DWORD capacity = *RxLength;
                *RxLength = 0;
                if (TxBuffer == nullptr || TxLength == 0 || (RxBuffer == nullptr && capacity > 0))
                    return IFD_COMMUNICATION_ERROR;
                const std::shared_ptr<IfdReader> reader = lockedFindReader(Lun);
                if (!reader)
                    return IFD_NO_SUCH_DEVICE;
                // pcscd gives the protocol number (0 for T=0, 1 for T=1); the driver
                // reads a protocol mask.
                if (SendPci.Protocol >= 32)
                    return IFD_PROTOCOL_NOT_SUPPORTED;
                const std::uint32_t mask = 1u << SendPci.Protocol;
                const IfdAnswer answer = reader->transmit(mask, TxBuffer, TxLength, kMaxResponse);
                const RESPONSECODE response = toCardResponse(
                    *reader, answer.status, IFD_PROTOCOL_NOT_SUPPORTED, IFD_COMMUNICATION_ERROR);
                if (response != IFD_SUCCESS)
                    return response;
                if (answer.output.size() > capacity)
                    return IFD_ERROR_INSUFFICIENT_BUFFER;
                std::copy(answer.output.begin(), answer.output.end(), RxBuffer);
                *RxLength = answer.output.size();
                if (RecvPci != nullptr)
                {
                    RecvPci->Protocol = SendPci.Protocol;
                    RecvPci->Length = sizeof(SCARD_IO_HEADER);
                }
                return IFD_SUCCESS;
            });
    }

    RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                             DWORD RxLength, LPDWORD pdwBytesReturned)
    {
        (void)dwControlCode;
        (void)TxBuffer;
        (void)TxLength;
        (void)RxBuffer;
        (void)RxLength;
        return guarded(
            [&]() -> RESPONSECODE
            {
                if (pdwBytesReturned != nullptr)
                    *pdwBytesReturned = 0;
                std::lock_guard<std::mutex> guard(handlerLock);
                return findReader(Lun) ? IFD_ERROR_NOT_SUPPORTED : IFD_NO_SUCH_DEVICE;
            });
    }

    RESPONSECODE IFDHICCPresence(DWORD Lun)
    {
        return guarded(
            [&]() -> RESPONSECODE
            {
                std::shared_ptr<IfdReader> reader;
                bool present = false;
                if (const RESPONSECODE response = findCardState(Lun, reader, present);
                    response != IFD_SUCCESS)
                    return response;
                return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
            });
    }
}
