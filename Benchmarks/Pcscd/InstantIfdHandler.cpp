// The least an IFD handler can do: one slot with a card that is always present
// (answer-to-reset 3B 80 01 81, T=1 only) and answers every command APDU at
// once with 90 00. pcscd loads it beside the real handler so that a round trip
// through it measures pcscd's own IPC and nothing else. Thread-safe: it keeps
// no state that a call changes.
// pcsc-lite declares the handler's entry points without C linkage.
extern "C"
{
#include <ifdhandler.h>
}

#include <cstring>

namespace
{
const UCHAR kAtr[] = {0x3B, 0x80, 0x01, 0x81};
const UCHAR kAnswer[] = {0x90, 0x00};

RESPONSECODE copyOut(const void* value, DWORD size, PDWORD length, PUCHAR out)
{
    if (*length < size)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, value, size);
    *length = size;
    return IFD_SUCCESS;
}
} // namespace

extern "C"
{

    RESPONSECODE IFDHCreateChannelByName(DWORD, LPSTR)
    {
        return IFD_SUCCESS;
    }

    RESPONSECODE IFDHCreateChannel(DWORD, DWORD)
    {
        return IFD_SUCCESS;
    }

    RESPONSECODE IFDHCloseChannel(DWORD)
    {
        return IFD_SUCCESS;
    }

    RESPONSECODE IFDHGetCapabilities(DWORD, DWORD tag, PDWORD length, PUCHAR value)
    {
        const UCHAR one = 1;
        switch (tag)
        {
        case TAG_IFD_ATR:
            return copyOut(kAtr, sizeof kAtr, length, value);
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE:
            return copyOut(&one, sizeof one, length, value);
        default:
            return IFD_ERROR_TAG;
        }
    }

    RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR)
    {
        return IFD_NOT_SUPPORTED;
    }

    RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD protocol, UCHAR, UCHAR, UCHAR, UCHAR)
    {
        return protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
    }

    RESPONSECODE IFDHPowerICC(DWORD, DWORD action, PUCHAR atr, PDWORD atrLength)
    {
        if (action == IFD_POWER_DOWN)
        {
            *atrLength = 0;
            return IFD_SUCCESS;
        }
        if (action != IFD_POWER_UP && action != IFD_RESET)
            return IFD_NOT_SUPPORTED;
        return copyOut(kAtr, sizeof kAtr, atrLength, atr);
    }

    RESPONSECODE IFDHTransmitToICC(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR response,
                                   PDWORD responseLength, PSCARD_IO_HEADER)
    {
        return copyOut(kAnswer, sizeof kAnswer, responseLength, response) == IFD_SUCCESS
                   ? IFD_SUCCESS
                   : IFD_COMMUNICATION_ERROR;
    }

    RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD bytesReturned)
    {
        *bytesReturned = 0;
        return IFD_NOT_SUPPORTED;
    }

    RESPONSECODE IFDHICCPresence(DWORD)
    {
        return IFD_ICC_PRESENT;
    }

} // extern "C"
