// One reader channel of the IFD handler: the framework host running the
// reader driver for one device node, and the smart-card requests made to it.
// The interface uses plain integer types only, so that the pcsc-lite-facing
// unit (whose headers define the Windows type names differently) can include
// it; statuses are the driver's completion statuses (HRESULT or NTSTATUS
// values) as unsigned 32-bit numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevalk::platform::framework
{
class FrameworkHost;
class RequestHandle;
} // namespace trevalk::platform::framework

namespace trevalk::platform::ifd
{
/// The completion of one request: its status and the bytes the driver wrote.
struct IfdAnswer
{
    std::uint32_t status = 0;
    std::vector<std::uint8_t> output;
};

/// Each member makes one request through the host and returns its completion.
/// All members may be called from any thread; waitForChange() may run while
/// other requests are made.
class IfdReader
{
public:
    /// Status of a request made while the device is not started
    /// (HRESULT_FROM_WIN32(ERROR_NOT_READY)).
    static constexpr std::uint32_t kNotReady = 0x80070015;

    explicit IfdReader(const std::string& driverLibrary);
    /// stop().
    ~IfdReader();
    IfdReader(const IfdReader&) = delete;
    IfdReader& operator=(const IfdReader&) = delete;

    /// Loads the driver and starts its device; the HRESULT of the host's start.
    std::uint32_t start();
    /// The framework's teardown: parked requests are cancelled, the driver is
    /// deinitialised and unloaded.
    void stop();

    /// IOCTL_SMARTCARD_POWER; output: the answer-to-reset (up to
    /// atrCapacity bytes) for the resets, nothing for power down.
    IfdAnswer powerDown();
    IfdAnswer coldReset(std::size_t atrCapacity);
    IfdAnswer warmReset(std::size_t atrCapacity);
    /// IOCTL_SMARTCARD_GET_STATE; present is true for a card in the slot
    /// (swallowed or specific), false when it is absent.
    std::uint32_t cardState(bool* present);
    /// IOCTL_SMARTCARD_SET_PROTOCOL with the protocol mask.
    std::uint32_t setProtocol(std::uint32_t mask);
    /// IOCTL_SMARTCARD_TRANSMIT: the 8-byte header {protocol mask, 8} before
    /// the command; output: the response APDU without its header (at most
    /// responseCapacity bytes are accepted from the driver).
    IfdAnswer transmit(std::uint32_t protocolMask, const std::uint8_t* command, std::size_t commandLength,
                       std::size_t responseCapacity);
    /// IOCTL_SMARTCARD_GET_ATTRIBUTE with an output of outputLength bytes.
    IfdAnswer getAttribute(std::uint32_t attribute, std::size_t outputLength);
    /// IOCTL_SMARTCARD_SET_ATTRIBUTE: the identifier followed by the value.
    std::uint32_t setAttribute(std::uint32_t attribute, const std::uint8_t* value, std::size_t length);

    /// Parks IOCTL_SMARTCARD_IS_ABSENT (cardPresent) or IS_PRESENT (not
    /// cardPresent) and waits for its completion; after timeoutMs (none when
    /// 0 or less) or stopWaiting() the request is cancelled and its
    /// cancellation awaited. Returns the completion status.
    std::uint32_t waitForChange(bool cardPresent, int timeoutMs);
    /// Ends the current and the next waitForChange() at once.
    void stopWaiting();

private:
    IfdAnswer request(std::uint32_t controlCode, std::vector<std::uint8_t> input, std::size_t outputLength);
    IfdAnswer power(std::uint32_t action, std::size_t outputLength);

    std::unique_ptr<framework::FrameworkHost> m_host;
    std::mutex m_waitLock;
    std::shared_ptr<framework::RequestHandle> m_parked;
    bool m_stopWaiting = false;
};
} // namespace trevalk::platform::ifd
