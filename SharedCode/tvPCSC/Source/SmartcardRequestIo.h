// Reading a smart-card request's input value and writing its answer.
#pragma once

#include "wudfddi.h"

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
/// The input and output steps that every smart-card request handler shares.
/// All integers are 32-bit little-endian. Each set function completes the
/// request exactly once: S_OK with the number of bytes written, or, when the
/// request has no output memory or the bytes do not fit it,
/// IWDFIoRequest::Complete with HRESULT_FROM_WIN32(ERROR_GEN_FAILURE).
/// Every memory object obtained is released before the completion.
class SmartcardRequestIo
{
public:
    /// The first 32-bit value of the input; -1 without input memory or with
    /// fewer than 4 bytes.
    static LONG getInt(IWDFIoRequest* request);
    /// Copies length bytes to the start of the output.
    static void setBuffer(IWDFIoRequest* request, const BYTE* bytes, SIZE_T length);
    /// Writes the value as 4 bytes.
    static void setInt(IWDFIoRequest* request, LONG value);
    /// Writes the text and its terminating zero, cut to outputLength bytes (a
    /// cut text has no terminator).
    static void setString(IWDFIoRequest* request, const std::string& text, SIZE_T outputLength);
};
} // namespace pcsc
} // namespace windows
} // namespace trevalk
