// A BLE device handle's link: the receive thread that connects and reads it,
// and the requests that other threads (and callbacks) send over it.
#include "BleDevice.h"

#include "../Bus/LinkLosses.h"
#include "../EventLog/SystemLog.h"
#include "BleResults.h"
#include "BleSeam.h"
#include "windows.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>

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

std::atomic<LinkStep> gLinkStep{nullptr};

void linkEvent(LinkEvent event)
{
    if (const LinkStep step = gLinkStep.load())
        step(event);
}

/// linkEvent on a thread that holds lock, which is let go while a step runs.
void linkEventUnlocked(std::unique_lock<std::mutex>& lock, LinkEvent event)
{
    if (gLinkStep.load() == nullptr)
        return;
    lock.unlock();
    linkEvent(event);
    lock.lock();
}

bool isResponseTo(std::uint8_t requestOpcode, const Bytes& pdu)
{
    if (pdu[0] == att::kErrorResponse)
        return pdu.size() >= 5 && pdu[1] == requestOpcode;
    return pdu[0] == requestOpcode + 1;
}

/// attempt(refused) once, and once more when its request was refused unsent.
template <class Attempt> HRESULT onceMoreIfRefused(Attempt attempt)
{
    bool refused = false;
    const HRESULT first = attempt(refused);
    if (!refused)
        return first;
    return attempt(refused);
}

} // namespace

LinkStep setLinkStep(LinkStep step)
{
    return gLinkStep.exchange(step);
}

// ---- the receive thread ----------------------------------------------------

void BleDevice::run()
{
    for (;;)
    {
        try
        {
            serve();
            return;
        }
        catch (...)
        {
            // Nothing catches above this thread: an exception here (memory
            // ran out while a link was read or set up, or a fault of ours for
            // some frame) would end the process. It is logged; the link being
            // served is given up as any lost link is (its waiting request
            // fails, a used link's loss is recorded), and the thread goes on
            // after a pause, as after a failed connection.
            logFailure("its own work");
        }
        dropCurrentLink();
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, kRetryInterval, [this] { return mClosing; });
    }
}

void BleDevice::logFailure(const char* during) const noexcept
{
    try
    {
        std::string text = "the receive thread of device " + mAddress + " failed in " + during + ": ";
        try
        {
            throw;
        }
        catch (const std::exception& failure)
        {
            text += failure.what();
        }
        catch (...)
        {
            text += "an exception of unknown type";
        }
        eventlog::writeRecord("trevalk.ble", LOG_ERR, text + "; its link is given up");
    }
    catch (...)
    {
        // No memory even for the line: the link is given up all the same.
    }
}

void BleDevice::serve()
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
            // Taken and marked under one lock: a caller that comes in
            // between counts this attempt as one that began after its request.
            mConnectRequested = false;
            mAttempting = true;
            lock.unlock();
            connectAttempt();
            lock.lock();
            continue;
        }
        std::shared_ptr<AttSocket> link = mLink;
        lock.unlock();
        drainDeferred();
        Bytes pdu;
        linkEvent(LinkEvent::Read);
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
    std::shared_ptr<AttSocket> link;
    // Whether the peripheral was there and did not answer for the whole
    // time-out (it took no connection, or did not answer the set-up).
    bool timedOut = false;
    // However the attempt ends, it ends: a link that is not ready is given
    // up, and the callers that wait for the attempt hear of it.
    const auto finish = [&]() noexcept
    {
        bool failed = false;
        {
            std::lock_guard<std::mutex> guard(mLock);
            failed = link && !mReady;
        }
        if (failed)
            dropLink(link);
        std::lock_guard<std::mutex> guard(mLock);
        mAttempting = false;
        mLastAttemptTimedOut = timedOut && !mReady;
        ++mAttempts;
        mChanged.notify_all();
    };
    try
    {
        // The attempt waits for the peripheral to take the connection no
        // longer than the time-out, and not at all once the handle closes.
        const auto pause = [this](int milliseconds)
        {
            std::unique_lock<std::mutex> lock(mLock);
            return !mChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                      [this] { return mClosing; });
        };
        DWORD error = ERROR_SUCCESS;
        link = AttSocket::connect(mSocketPath, mTimeoutMs, pause, error);
        timedOut = error == ERROR_SEM_TIMEOUT;
        if (link)
        {
            linkEvent(LinkEvent::Connected);
            // A close that came while the socket connected found no link to
            // shut down; entered now, its set-up would keep the close waiting
            // for the whole time-out of a peripheral that does not answer.
            if (!enterNewLink(link))
                link.reset();
        }
        if (link)
        {
            const HRESULT setUp = handshake(link);
            timedOut = setUp == kTimedOut;
            std::lock_guard<std::mutex> guard(mLock);
            if (SUCCEEDED(setUp) && mLink == link && !mClosing)
            {
                mReady = true;
                mConnectRequested = false;
            }
        }
    }
    catch (...)
    {
        finish();
        throw;
    }
    finish();
}

bool BleDevice::enterNewLink(const std::shared_ptr<AttSocket>& link)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mClosing)
        return false;
    mLink = link;
    mLinkUsed = false;
    mLinkLatestRequest = 0;
    mReady = false;
    return true;
}

HRESULT BleDevice::handshake(const std::shared_ptr<AttSocket>& link)
{
    // A new link that refuses a request fails the attempt like any other failure.
    bool refused = false;
    Bytes response;
    const HRESULT exchanged = exchangeInline(link, requestPdu(att::kExchangeMtuRequest, {att::kCentralMtu}),
                                             response, refused, false);
    if (FAILED(exchanged))
        return exchanged;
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
    {
        const HRESULT written = exchangeInline(
            link, requestPdu(att::kWriteRequest, {entry.first, entry.second}), response, refused, false);
        if (FAILED(written))
            return written;
    }
    return S_OK;
}

void BleDevice::dropLink(const std::shared_ptr<AttSocket>& link) noexcept
{
    link->shutdown();
    std::lock_guard<std::mutex> guard(mLock);
    if (mLink != link)
        return;
    // A link that carried a request and went while the handle stays open:
    // enumeration reports the device disconnected once, even if it is back
    // before anyone looks, so that a command waiting for its answer over this
    // link hears of it. A link that carried nothing (set up anew by this
    // handle, or only just) costs no command: a request that it refused goes
    // on the next link whole.
    const bool recorded = mLinkUsed && !mClosing && mLinks->linkLost(mLinkLatestRequest);
    if (mSendingOn == link.get())
    {
        // A request on its way out on this link settles its part of the loss
        // when its send has ended (requestSentLocked).
        mSendingLinkGivenUp = true;
        mSendingLossRecorded = recorded;
    }
    mLink.reset();
    mLinkUsed = false;
    mReady = false;
    if (mPending != nullptr)
    {
        mPending->state = PendingState::Failed;
        mPending->failure = kNotConnected;
        mPending = nullptr;
    }
    linkEvent(LinkEvent::LinkGivenUp);
    mChanged.notify_all();
}

void BleDevice::dropCurrentLink() noexcept
{
    std::shared_ptr<AttSocket> link;
    {
        std::lock_guard<std::mutex> guard(mLock);
        link = mLink;
    }
    if (link)
        dropLink(link);
}

void BleDevice::requestGoingOutLocked(const std::shared_ptr<AttSocket>& link) noexcept
{
    mSendingOn = link.get();
    mSendingTick = mLinks->tick();
    mSendingLinkGivenUp = false;
    mSendingLossRecorded = false;
}

void BleDevice::requestSentLocked(const std::shared_ptr<AttSocket>& link, bool wentOut) noexcept
{
    const bool givenUp = mSendingLinkGivenUp || mLink != link;
    const bool recorded = mSendingLossRecorded;
    mSendingOn = nullptr;
    mSendingLinkGivenUp = false;
    mSendingLossRecorded = false;
    if (!wentOut)
        return;
    if (!givenUp)
    {
        mLinkUsed = true;
        mLinkLatestRequest = mSendingTick;
        return;
    }
    // Given up while the request was on its way (the receive thread read the
    // answer and then the hang-up). A loss that the give-up recorded came
    // after this request's tick and is reported after it: it covers the
    // request, and recording it again would report the link lost twice.
    // Otherwise (the link carried nothing before, or enumeration had read
    // the device out of range before its latest request) the loss is this
    // request's, unless enumeration read the device out of range after it.
    if (!recorded && !mClosing)
        mLinks->linkLost(mSendingTick);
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

// ---- requests --------------------------------------------------------------

HRESULT BleDevice::waitReady(std::unique_lock<std::mutex>& lock)
{
    if (mClosing)
        return kAborted;
    if (mReady)
        return S_OK;
    // The receive thread connects. An attempt already under way may have
    // started before the peripheral came back, so its failure does not
    // count, unless it ends by its time-out: then the peripheral was there
    // all along and did not answer (it hangs), and the next attempt would
    // only keep the caller as long again.
    const unsigned long long begun = mAttempts;
    const unsigned long long target = mAttempts + (mAttempting ? 2 : 1);
    mConnectRequested = true;
    mChanged.notify_all();
    for (;;)
    {
        mChanged.wait(lock);
        linkEventUnlocked(lock, LinkEvent::WaiterWoken);
        if (mClosing)
            return kAborted;
        if (mReady)
            return S_OK;
        if (mAttempts >= target || (mAttempts > begun && mLastAttemptTimedOut))
            return kNotConnected;
        // The request stays until an attempt that began after it has ended.
        // An attempt that sets up a link takes the request back, and that
        // link may go again before this caller looks: when it was the
        // attempt under way as the call began, the request is made again,
        // or the receive thread (with no registration active) would wait
        // for a caller while this caller waits for it.
        if (!mAttempting && !mConnectRequested)
        {
            mConnectRequested = true;
            mChanged.notify_all();
        }
    }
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

// A link is ready until the receive thread reads its hang-up. A peripheral
// that left and came back in the meantime has closed its end: the request meets
// a dead link and went nowhere, although the peripheral is in range again. Such
// a request is sent once more, on the link that the usual wait for a link
// brings. A request that went out is never sent again, even when the link then
// dropped before the answer: the peripheral may have carried it out (a write
// must not happen twice).

HRESULT BleDevice::transact(const Bytes& pdu, Bytes& response)
{
    if (onReceiveThread())
        return transactOnReceiveThread(pdu, response);

    std::lock_guard<std::mutex> exclusive(mRequestLock);
    return onceMoreIfRefused([&](bool& refused) { return transactOnce(pdu, response, refused); });
}

HRESULT BleDevice::transactOnce(const Bytes& pdu, Bytes& response, bool& refused)
{
    refused = false;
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
    requestGoingOutLocked(link);
    lock.unlock();
    const AttSocket::SendResult sent = link->send(pdu);
    const bool wentOut = sent != AttSocket::SendResult::Refused;
    if (wentOut)
        linkEvent(LinkEvent::RequestSent);
    lock.lock();
    requestSentLocked(link, wentOut);
    if (sent != AttSocket::SendResult::Sent)
    {
        if (mPending == &pending)
            mPending = nullptr;
        lock.unlock();
        dropLink(link);
        refused = sent == AttSocket::SendResult::Refused;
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
    try
    {
        // Here the wait for a link of the second try is this thread's own
        // connection attempt (see linkReady).
        return onceMoreIfRefused([&](bool& refused)
                                 { return transactOnReceiveThreadOnce(pdu, response, refused); });
    }
    catch (...)
    {
        // As in the thread's own loop (run): a frame read off the link may be
        // lost with the failure, a notification that a command waits for.
        logFailure("a request of a callback");
        dropCurrentLink();
        throw;
    }
}

HRESULT BleDevice::transactOnReceiveThreadOnce(const Bytes& pdu, Bytes& response, bool& refused)
{
    refused = false;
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
        linkEvent(LinkEvent::Read);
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
    return exchangeInline(link, pdu, response, refused, true);
}

HRESULT BleDevice::exchangeInline(const std::shared_ptr<AttSocket>& link, const Bytes& pdu, Bytes& response,
                                  bool& refused, bool callersRequest)
{
    if (callersRequest)
    {
        std::lock_guard<std::mutex> guard(mLock);
        requestGoingOutLocked(link);
    }
    const AttSocket::SendResult sent = link->send(pdu);
    refused = sent == AttSocket::SendResult::Refused;
    if (callersRequest)
    {
        std::lock_guard<std::mutex> guard(mLock);
        requestSentLocked(link, !refused);
    }
    if (sent != AttSocket::SendResult::Sent)
    {
        dropLink(link);
        return kNotConnected;
    }
    const long long deadline = static_cast<long long>(GetTickCount64()) + mTimeoutMs;
    for (;;)
    {
        const long long left = deadline - static_cast<long long>(GetTickCount64());
        Bytes incoming;
        linkEvent(LinkEvent::Read);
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

} // namespace ble
} // namespace platform
} // namespace trevalk
