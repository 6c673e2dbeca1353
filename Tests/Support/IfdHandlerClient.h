// The IFD handler library loaded with dlopen as pcscd loads it, and its entry
// points for one LUN, in plain types, so that a test that runs the driver
// library and the token simulator needs none of pcsc-lite's headers (their
// wintypes.h collides with the platform's). Results are pcsc-lite's
// RESPONSECODE values. Its calls may come from several threads, as pcscd's
// do (a close while another call waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace trevalk
{
namespace test
{

class IfdHandlerClient
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // pcsc-lite's values of the responses the tests check.
    static const long kSuccess, kCommunicationError, kIccPresent;
    // Tags of IFDHGetCapabilities: the answer-to-reset that the handler
    // keeps, and the vendor name, a reader attribute that the driver answers.
    static const unsigned long kTagAtr, kAttributeVendorName;

    /// Loads the handler at path; throws std::runtime_error with dlerror's
    /// text when it cannot be loaded or lacks an entry point.
    explicit IfdHandlerClient(const std::string& path);
    /// Closes a channel still open, then unloads the handler.
    ~IfdHandlerClient();
    IfdHandlerClient(const IfdHandlerClient&) = delete;
    IfdHandlerClient& operator=(const IfdHandlerClient&) = delete;

    /// IFDHCreateChannelByName with "/dev/null", as pcscd does for a
    /// reader.conf entry.
    long createChannel();
    /// IFDHCloseChannel.
    long closeChannel();
    /// IFDHICCPresence.
    long presence();
    /// IFDHPowerICC with IFD_POWER_UP; atr receives the answer-to-reset.
    long powerUp(Bytes& atr);
    /// IFDHPowerICC with IFD_POWER_DOWN.
    long powerDown();
    /// IFDHTransmitToICC with T=1; response receives the response APDU.
    long transmit(const Bytes& command, Bytes& response);
    /// IFDHGetCapabilities with room for 256 bytes; value receives them.
    long capability(unsigned long tag, Bytes& value);

private:
    struct EntryPoints;
    void* mLibrary;
    EntryPoints* mEntryPoints;
    std::atomic<bool> mOpen;
};

} // namespace test
} // namespace trevalk
