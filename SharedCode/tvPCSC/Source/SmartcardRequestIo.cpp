/*
 * Moves 32-bit little-endian values and byte strings between a request's memory objects and its
 * callers. setInt and setString both end in setBuffer, which is the single place where the request
 * gets completed.
 */
#include "SmartcardRequestIo.h"

#include "comserver.h"

#include <algorithm>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
using platform::com::ComPtr;

LONG SmartcardRequestIo::getInt(IWDFIoRequest* request)
{
    ComPtr<IWDFMemory> input;
    request->GetInputMemory(input.put());
    if (!input)
        return -1;
    SIZE_T size = 0;
    const BYTE* bytes = static_cast<const BYTE*>(input->GetDataBuffer(&size));
    if (bytes == nullptr || size < 4)
        return -1;
    // Assembled byte by byte, so the result does not depend on host byte order or alignment. For
    // example, bytes 01 02 00 00 give 0x201, which is 513.
    const DWORD value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                        static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    return static_cast<LONG>(value);
}

void SmartcardRequestIo::setBuffer(IWDFIoRequest* request, const BYTE* bytes, SIZE_T length)
{
    // Starts as a failure, so a missing output memory object ends in the same failing completion
    // as a failed copy.
    HRESULT copied = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    {
        ComPtr<IWDFMemory> output;
        request->GetOutputMemory(output.put());
        if (output)
            copied = output->CopyFromBuffer(0, const_cast<BYTE*>(bytes), length);
    }
    if (FAILED(copied))
    {
        request->Complete(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        return;
    }
    request->CompleteWithInformation(S_OK, length);
}

void SmartcardRequestIo::setInt(IWDFIoRequest* request, LONG value)
{
    const DWORD bits = static_cast<DWORD>(value);
    const BYTE bytes[4] = {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8),
                           static_cast<BYTE>(bits >> 16), static_cast<BYTE>(bits >> 24)};
    setBuffer(request, bytes, sizeof bytes);
}

void SmartcardRequestIo::setString(IWDFIoRequest* request, const std::string& text, SIZE_T outputLength)
{
    // Example: "ABC" with outputLength 10 writes 4 bytes, zero included; with outputLength 3 it
    // writes "ABC" alone.
    const SIZE_T length = std::min<SIZE_T>(text.size() + 1, outputLength);
    setBuffer(request, reinterpret_cast<const BYTE*>(text.c_str()), length);
}
} // namespace pcsc
} // namespace windows
} // namespace trevalk
