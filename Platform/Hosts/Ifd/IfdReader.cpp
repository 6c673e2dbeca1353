/*
 * Hosts the reader driver in a framework host and turns each smart-card operation into one device
 * I/O control request. Inputs are packed as little-endian 32-bit words followed by any payload,
 * and the completion status and output bytes come back as an IfdAnswer. waitForChange publishes
 * its pending request in m_parked under m_waitLock, so stopWaiting on another thread can cancel
 * it. A stopWaiting that finds nothing parked sets m_stopWaiting, so the next wait ends at once.
 * stop cancels any wait before it stops the host.
 */
#include "IfdReader.h"

#include "FrameworkHost.h"
#include "winsmcrd.h"

#include <cstring>

namespace trevalk::platform::ifd
{
namespace
{
// The class of the reader driver's driver object.
// {B33DFE9C-E3C9-4F1A-8758-C2A8F800748F}
const CLSID kReaderDriverClass = {
    0xB33DFE9C, 0xE3C9, 0x4F1A, {0x87, 0x58, 0xC2, 0xA8, 0xF8, 0x00, 0x74, 0x8F}};

// The SCARD_IO_REQUEST header before a command and a response APDU.
constexpr std::size_t kHeaderLength = 8;

// The driver's card states.
constexpr std::uint32_t kStateAbsent = 1;

// Least significant byte first: 0x01020304 appends 04 03 02 01.
void putUint32(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads the first four bytes as little-endian, so the caller must make sure there are at least
// four.
std::uint32_t getUint32(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index)
        value = (value << 8) | bytes[static_cast<std::size_t>(index)];
    return value;
}
} // namespace

IfdReader::IfdReader(const std::string& driverLibrary)
{
    framework::FrameworkHostSettings settings;
    settings.driverLibrary = driverLibrary;
    settings.driverClass = kReaderDriverClass;
    m_host = std::make_unique<framework::FrameworkHost>(std::move(settings));
}

IfdReader::~IfdReader()
{
    // A reader destroyed without an explicit stop still cancels its wait and stops its host.
    stop();
}

std::uint32_t IfdReader::start()
{
    return static_cast<std::uint32_t>(m_host->start());
}

void IfdReader::stop()
{
    // Cancels the parked wait first, so a thread blocked in waitForChange can return before the
    // host goes down.
    stopWaiting();
    m_host->stop();
}

IfdAnswer IfdReader::request(std::uint32_t controlCode, std::vector<std::uint8_t> input,
                             std::size_t outputLength)
{
    framework::RequestCompletion completion = m_host->send(controlCode, std::move(input), outputLength);
    IfdAnswer answer;
    answer.status = static_cast<std::uint32_t>(completion.status);
    answer.output = std::move(completion.output);
    return answer;
}

IfdAnswer IfdReader::power(std::uint32_t action, std::size_t outputLength)
{
    std::vector<std::uint8_t> input;
    putUint32(input, action);
    return request(IOCTL_SMARTCARD_POWER, std::move(input), outputLength);
}

IfdAnswer IfdReader::powerDown()
{
    // Output length 0: a power down gives back no answer-to-reset.
    return power(SCARD_POWER_DOWN, 0);
}

IfdAnswer IfdReader::coldReset(std::size_t atrCapacity)
{
    return power(SCARD_COLD_RESET, atrCapacity);
}

IfdAnswer IfdReader::warmReset(std::size_t atrCapacity)
{
    return power(SCARD_WARM_RESET, atrCapacity);
}

std::uint32_t IfdReader::cardState(bool* present)
{
    const IfdAnswer answer = request(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(std::uint32_t));
    if (answer.status != S_OK)
        return answer.status;
    // A state shorter than four bytes cannot be read by getUint32, so it is reported as a
    // device-state error. Any state other than absent counts as present.
    if (answer.output.size() < sizeof(std::uint32_t))
        return static_cast<std::uint32_t>(STATUS_INVALID_DEVICE_STATE);
    *present = getUint32(answer.output) != kStateAbsent;
    return answer.status;
}

std::uint32_t IfdReader::setProtocol(std::uint32_t mask)
{
    std::vector<std::uint8_t> input;
    putUint32(input, mask);
    return request(IOCTL_SMARTCARD_SET_PROTOCOL, std::move(input), 0).status;
}

IfdAnswer IfdReader::transmit(std::uint32_t protocolMask, const std::uint8_t* command,
                              std::size_t commandLength, std::size_t responseCapacity)
{
    std::vector<std::uint8_t> input;
    input.reserve(kHeaderLength + commandLength);
    putUint32(input, protocolMask);
    // The header is the protocol mask, then the header length. For T=1 (mask 2) and a 5-byte
    // command, the input is 13 bytes and the output may be 8 + responseCapacity bytes.
    putUint32(input, kHeaderLength);
    input.insert(input.end(), command, command + commandLength);
    IfdAnswer answer = request(IOCTL_SMARTCARD_TRANSMIT, std::move(input), kHeaderLength + responseCapacity);
    if (answer.status != S_OK)
        return answer;
    if (answer.output.size() < kHeaderLength)
    {
        answer.status = static_cast<std::uint32_t>(STATUS_INVALID_DEVICE_STATE);
        answer.output.clear();
        return answer;
    }
    // Drops the header, so the output holds only the response APDU.
    answer.output.erase(answer.output.begin(), answer.output.begin() + kHeaderLength);
    return answer;
}

IfdAnswer IfdReader::getAttribute(std::uint32_t attribute, std::size_t outputLength)
{
    std::vector<std::uint8_t> input;
    putUint32(input, attribute);
    return request(IOCTL_SMARTCARD_GET_ATTRIBUTE, std::move(input), outputLength);
}

std::uint32_t IfdReader::setAttribute(std::uint32_t attribute, const std::uint8_t* value, std::size_t length)
{
    std::vector<std::uint8_t> input;
    putUint32(input, attribute);
    // With a length of 0, value is not read, so it may be null.
    if (length > 0)
        input.insert(input.end(), value, value + length);
    return request(IOCTL_SMARTCARD_SET_ATTRIBUTE, std::move(input), 0).status;
}

std::uint32_t IfdReader::waitForChange(bool cardPresent, int timeoutMs)
{
    // Waits for the opposite of the known state: IS_ABSENT while a card is present, IS_PRESENT
    // while it is not.
    auto parked = std::make_shared<framework::RequestHandle>(
        m_host->submit(cardPresent ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0));
    bool stopNow = false;
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        // Takes the flag once. A stopWaiting that came before this request was parked makes this
        // wait cancel at once.
        stopNow = m_stopWaiting;
        m_stopWaiting = false;
        m_parked = parked;
    }
    bool completed = false;
    if (!stopNow)
    {
        // A timeout of 0 or less waits with no limit.
        if (timeoutMs > 0)
            completed = parked->waitFor(std::chrono::milliseconds(timeoutMs));
        else
        {
            parked->wait();
            completed = true;
        }
    }
    // On a time-out or an early stop, the request is cancelled. The wait below then collects its
    // completion either way.
    if (!completed)
        parked->cancel();
    const framework::RequestCompletion completion = parked->wait();
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        // Clears the slot only if it still holds this request, in case a later wait has replaced
        // it.
        if (m_parked == parked)
            m_parked.reset();
    }
    return static_cast<std::uint32_t>(completion.status);
}

void IfdReader::stopWaiting()
{
    std::shared_ptr<framework::RequestHandle> parked;
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        parked = m_parked;
        // The flag is set only when nothing is parked, so the next waitForChange stops straight
        // away.
        if (!parked)
            m_stopWaiting = true;
    }
    if (parked)
        parked->cancel();
}
} // namespace trevalk::platform::ifd
