// The PC/SC calls over pcsc-lite's client library (libpcsclite), which reaches
// pcscd. This is the only unit that sees pcsc-lite's headers: their DWORD and
// LONG are 64 bits wide, so they live in a namespace of their own and every
// value crosses between the two sets of types here.
#include <cstddef>

namespace pcsclite
{
#include <winscard.h>
} // namespace pcsclite

// pcsc-lite's constants carry the Windows values; the Windows-named headers
// below define them again with the Windows types.
#undef INFINITE
#undef SCARD_S_SUCCESS
#undef SCARD_F_INTERNAL_ERROR
#undef SCARD_E_CANCELLED
#undef SCARD_E_INVALID_HANDLE
#undef SCARD_E_INVALID_PARAMETER
#undef SCARD_E_NO_MEMORY
#undef SCARD_E_UNKNOWN_READER
#undef SCARD_E_TIMEOUT
#undef SCARD_E_NO_SERVICE
#undef SCARD_E_SERVICE_STOPPED
#undef SCARD_E_NO_READERS_AVAILABLE
#undef SCARD_SCOPE_USER
#undef SCARD_SCOPE_SYSTEM
#undef SCARD_STATE_UNAWARE
#undef SCARD_STATE_IGNORE
#undef SCARD_STATE_CHANGED
#undef SCARD_STATE_UNKNOWN
#undef SCARD_STATE_UNAVAILABLE
#undef SCARD_STATE_EMPTY
#undef SCARD_STATE_PRESENT
#undef SCARD_STATE_ATRMATCH
#undef SCARD_STATE_EXCLUSIVE
#undef SCARD_STATE_INUSE
#undef SCARD_STATE_MUTE
#undef SCARD_STATE_UNPOWERED

#include "../Text/HexDigits.h"
#include "SmartCardSeam.h"
#include "winscard.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace trevalk
{
namespace platform
{

namespace
{
// pcsc-lite returns the Windows codes as 64-bit longs; the low 32 bits are the
// Windows LONG.
LONG windowsResult(pcsclite::LONG result)
{
    return static_cast<LONG>(static_cast<std::uint32_t>(result));
}

class PcscLiteBackend : public SmartCardBackend
{
public:
    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override
    {
        pcsclite::SCARDCONTEXT pcscContext = 0;
        const LONG result =
            windowsResult(pcsclite::SCardEstablishContext(scope, nullptr, nullptr, &pcscContext));
        if (result == SCARD_S_SUCCESS)
            *context = static_cast<SCARDCONTEXT>(pcscContext);
        return result;
    }

    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states,
                         DWORD count) override
    {
        std::vector<std::string> names(count);
        std::vector<pcsclite::SCARD_READERSTATE> pcscStates(count);
        for (DWORD i = 0; i < count; ++i)
        {
            names[i] = states[i].szReader ? pcscdReaderName(states[i].szReader) : std::string();
            pcsclite::SCARD_READERSTATE& pcscState = pcscStates[i];
            std::memset(&pcscState, 0, sizeof(pcscState));
            pcscState.szReader = names[i].c_str();
            pcscState.pvUserData = states[i].pvUserData;
            pcscState.dwCurrentState = states[i].dwCurrentState;
        }
        // INFINITE is the same 0xFFFFFFFF in both, so the time-out passes as it is.
        const LONG result = windowsResult(pcsclite::SCardGetStatusChange(
            static_cast<pcsclite::SCARDCONTEXT>(context), timeout, pcscStates.data(), count));
        for (DWORD i = 0; i < count; ++i)
        {
            const pcsclite::SCARD_READERSTATE& pcscState = pcscStates[i];
            states[i].dwEventState = static_cast<DWORD>(pcscState.dwEventState);
            const std::size_t atrLength = std::min<std::size_t>(pcscState.cbAtr, sizeof(states[i].rgbAtr));
            states[i].cbAtr = static_cast<DWORD>(atrLength);
            std::memcpy(states[i].rgbAtr, pcscState.rgbAtr, atrLength);
        }
        return result;
    }

    LONG releaseContext(SCARDCONTEXT context) override
    {
        return windowsResult(pcsclite::SCardReleaseContext(static_cast<pcsclite::SCARDCONTEXT>(context)));
    }
};

struct BackendSlot
{
    std::mutex lock;
    std::shared_ptr<SmartCardBackend> backend;
};

// Never destroyed: detached threads (the reader-status watch) may call the
// SCard functions while static destructors run at exit.
BackendSlot& backendSlot()
{
    static BackendSlot* slot = new BackendSlot;
    return *slot;
}

std::shared_ptr<SmartCardBackend> currentBackend()
{
    BackendSlot& slot = backendSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.backend)
        slot.backend = std::make_shared<PcscLiteBackend>();
    return slot.backend;
}
} // namespace

void setSmartCardBackend(std::shared_ptr<SmartCardBackend> backend)
{
    BackendSlot& slot = backendSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.backend = std::move(backend);
}

std::string pcscdReaderName(const std::string& windowsName)
{
    const std::size_t blank = windowsName.rfind(' ');
    if (blank == std::string::npos || blank == 0)
        return windowsName;
    const std::string unit = windowsName.substr(blank + 1);
    if (unit.empty() || unit.size() > 3 ||
        !std::all_of(unit.begin(), unit.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return windowsName;
    const int number = std::stoi(unit);
    if (number > 255)
        return windowsName;
    return windowsName.substr(0, blank) + " " + hexText(static_cast<unsigned>(number), 2, HexCase::Upper) +
           " 00";
}

} // namespace platform
} // namespace trevalk

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext)
{
    if (phContext == nullptr || pvReserved1 != nullptr || pvReserved2 != nullptr)
        return SCARD_E_INVALID_PARAMETER;
    try
    {
        return trevalk::platform::currentBackend()->establishContext(dwScope, phContext);
    }
    catch (const std::bad_alloc&)
    {
        return SCARD_E_NO_MEMORY;
    }
}

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                           DWORD cReaders)
{
    if (rgReaderStates == nullptr && cReaders != 0)
        return SCARD_E_INVALID_PARAMETER;
    try
    {
        return trevalk::platform::currentBackend()->getStatusChange(hContext, dwTimeout, rgReaderStates,
                                                                    cReaders);
    }
    catch (const std::bad_alloc&)
    {
        return SCARD_E_NO_MEMORY;
    }
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    return trevalk::platform::currentBackend()->releaseContext(hContext);
}
