// The only unit of its test executable that sees pcsc-lite's headers (see
// IfdHandlerClient.h).
#include "IfdHandlerClient.h"

// The pcsc-lite headers are C, so they are included with C linkage; the entry-point types taken
// from them then match the symbols the handler exports.
extern "C"
{
#include <ifdhandler.h>
#include <reader.h>
}

#include <dlfcn.h>

#include <stdexcept>
#include <vector>

namespace trevalk
{
namespace test
{

namespace
{
// Every call goes to this one LUN, the only one the client drives.
const DWORD kLun = 0;

// Casts the dlsym result to the entry point's pointer type; a missing symbol throws, and the
// constructor's catch then unloads the library.
template <typename Function> void bind(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr)
        throw std::runtime_error(std::string("the IFD handler does not export ") + name);
}
} // namespace

// These are defined here because only this unit sees the pcsc-lite values; the header exposes them
// as plain integers.
const long IfdHandlerClient::kSuccess = IFD_SUCCESS;
const long IfdHandlerClient::kCommunicationError = IFD_COMMUNICATION_ERROR;
const long IfdHandlerClient::kIccPresent = IFD_ICC_PRESENT;
const unsigned long IfdHandlerClient::kTagAtr = TAG_IFD_ATR;
const unsigned long IfdHandlerClient::kAttributeVendorName = SCARD_ATTR_VENDOR_NAME;

// Each pointer is typed from the handler's own declaration, so a signature that differs from
// ifdhandler.h fails to compile here rather than at the call.
struct IfdHandlerClient::EntryPoints
{
    decltype(&IFDHCreateChannelByName) createChannelByName = nullptr;
    decltype(&IFDHCloseChannel) closeChannel = nullptr;
    decltype(&IFDHICCPresence) iccPresence = nullptr;
    decltype(&IFDHPowerICC) powerICC = nullptr;
    decltype(&IFDHTransmitToICC) transmitToICC = nullptr;
    decltype(&IFDHGetCapabilities) getCapabilities = nullptr;
};

IfdHandlerClient::IfdHandlerClient(const std::string& path)
    : mLibrary(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)), mEntryPoints(new EntryPoints()), mOpen(false)
{
    // A constructor that throws runs no destructor, so the catch below must close the library and
    // free the entry points itself before rethrowing.
    try
    {
        if (mLibrary == nullptr)
            throw std::runtime_error(std::string("cannot load the IFD handler: ") + ::dlerror());
        bind(mLibrary, "IFDHCreateChannelByName", mEntryPoints->createChannelByName);
        bind(mLibrary, "IFDHCloseChannel", mEntryPoints->closeChannel);
        bind(mLibrary, "IFDHICCPresence", mEntryPoints->iccPresence);
        bind(mLibrary, "IFDHPowerICC", mEntryPoints->powerICC);
        bind(mLibrary, "IFDHTransmitToICC", mEntryPoints->transmitToICC);
        bind(mLibrary, "IFDHGetCapabilities", mEntryPoints->getCapabilities);
    }
    catch (...)
    {
        if (mLibrary != nullptr)
            ::dlclose(mLibrary);
        delete mEntryPoints;
        throw;
    }
}

IfdHandlerClient::~IfdHandlerClient()
{
    if (mOpen)
        closeChannel();
    ::dlclose(mLibrary);
    delete mEntryPoints;
}

long IfdHandlerClient::createChannel()
{
    // A writable array, since IFDHCreateChannelByName takes a non-const string.
    char device[] = "/dev/null";
    const RESPONSECODE result = mEntryPoints->createChannelByName(kLun, device);
    // Once a create succeeds, the channel counts as open; a later failed create does not clear
    // that.
    mOpen = mOpen || result == IFD_SUCCESS;
    return result;
}

long IfdHandlerClient::closeChannel()
{
    const RESPONSECODE result = mEntryPoints->closeChannel(kLun);
    // Cleared whatever the handler answers, so the destructor never closes a second time.
    mOpen = false;
    return result;
}

long IfdHandlerClient::presence()
{
    return mEntryPoints->iccPresence(kLun);
}

long IfdHandlerClient::powerUp(Bytes& atr)
{
    UCHAR buffer[MAX_ATR_SIZE] = {};
    // Passes the buffer size in and receives the ATR length back; atr takes that many bytes even
    // when the call fails.
    DWORD length = sizeof buffer;
    const RESPONSECODE result = mEntryPoints->powerICC(kLun, IFD_POWER_UP, buffer, &length);
    atr.assign(buffer, buffer + length);
    return result;
}

long IfdHandlerClient::powerDown()
{
    UCHAR unused[MAX_ATR_SIZE] = {};
    DWORD length = 0;
    return mEntryPoints->powerICC(kLun, IFD_POWER_DOWN, unused, &length);
}

long IfdHandlerClient::transmit(const Bytes& command, Bytes& response)
{
    SCARD_IO_HEADER sent{};
    // Protocol 1 selects T=1; Length is the size of the header alone.
    sent.Protocol = 1;
    sent.Length = sizeof sent;
    SCARD_IO_HEADER received{};
    // A copy, because the entry point takes a non-const pointer to the command.
    Bytes sending(command);
    std::vector<UCHAR> buffer(65538);
    DWORD length = static_cast<DWORD>(buffer.size());
    const RESPONSECODE result = mEntryPoints->transmitToICC(
        kLun, sent, sending.data(), static_cast<DWORD>(sending.size()), buffer.data(), &length, &received);
    // On failure the response is left empty rather than holding whatever length the handler
    // reported.
    response.assign(buffer.begin(), buffer.begin() + (result == IFD_SUCCESS ? length : 0));
    return result;
}

long IfdHandlerClient::capability(unsigned long tag, Bytes& value)
{
    std::vector<UCHAR> buffer(256);
    DWORD length = static_cast<DWORD>(buffer.size());
    const RESPONSECODE result = mEntryPoints->getCapabilities(kLun, tag, &length, buffer.data());
    // As in transmit, a failure yields an empty value.
    value.assign(buffer.begin(), buffer.begin() + (result == IFD_SUCCESS ? length : 0));
    return result;
}

} // namespace test
} // namespace trevalk
