// The command and response buffers of the reader's transmit requests.
#pragma once

#include "wintypes.h"

#include <cstddef>
#include <functional>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
/// The two buffers of a transmit: the command buffer holds a copy of the
/// whole request input (protocol header and command APDU), the response buffer
/// the outgoing header and response APDU. Each has a capacity and a used
/// length. Each buffer also keeps how far data has been put into it since it
/// was last cleared (the largest length set, for the response with the
/// header before it); clearing wipes those bytes only, so the bytes beyond
/// them are zero throughout. Not thread-safe: the device serialises transmits
/// with its buffer lock.
class TransmitBuffers
{
public:
    /// The protocol header before every APDU.
    static const size_t HEADER_LENGTH = 8;
    /// 64 KiB of APDU and the header: the capacity of both buffers at start.
    static const DWORD INITIAL_CAPACITY = 65544;
    /// The longest command APDU (extended lengths: 4 header bytes, 3 length
    /// bytes, 65535 data bytes, 3 bytes of expected length) behind the header.
    static const size_t LONGEST_INPUT = HEADER_LENGTH + 65545;

    /// Allocates a block of zeroed bytes; null when there is no memory.
    using Allocator = std::function<BYTE*(size_t)>;

    enum class Growth
    {
        Enough,         ///< the buffers hold the input (grown when needed)
        TooLarge,       ///< the input is longer than LONGEST_INPUT: nothing was allocated
        CommandFailed,  ///< the new command buffer could not be allocated
        ResponseFailed, ///< the new response buffer could not be allocated
    };

    /// Both buffers with INITIAL_CAPACITY bytes; std::bad_alloc when there is
    /// no memory for them. allocate defaults to calloc.
    explicit TransmitBuffers(Allocator allocate = {});
    /// Wipes and frees both.
    ~TransmitBuffers();
    TransmitBuffers(const TransmitBuffers&) = delete;
    TransmitBuffers& operator=(const TransmitBuffers&) = delete;

    /// The capacity for an input of the given size: rounded up to a multiple
    /// of 128, plus the header. Only meaningful up to LONGEST_INPUT.
    static DWORD capacityFor(size_t inputSize);

    /// Makes the command buffer hold inputSize bytes. A larger input than the
    /// command capacity replaces both buffers by zero-filled ones of
    /// capacityFor(inputSize). The replacement is all or nothing: when either
    /// allocation fails both old buffers stay as they were, so the next
    /// transmit finds two usable buffers.
    Growth reserve(size_t inputSize);

    BYTE* command() { return m_command; }
    const BYTE* command() const { return m_command; }
    DWORD commandCapacity() const { return m_commandCapacity; }
    DWORD commandLength() const { return m_commandLength; }
    /// Also marks the first length bytes as holding data.
    void setCommandLength(DWORD length);

    BYTE* response() { return m_response; }
    const BYTE* response() const { return m_response; }
    DWORD responseCapacity() const { return m_responseCapacity; }
    DWORD responseLength() const { return m_responseLength; }
    /// The length of the response APDU behind the header; also marks the
    /// header and those bytes as holding data.
    void setResponseLength(DWORD length);

    /// Zero-fills the bytes of the command buffer that held data, length 0.
    void clearCommand();
    /// Zero-fills the bytes of the response buffer that held data, length 0.
    void clearResponse();
    /// Both.
    void clear();

private:
    static void release(BYTE*& buffer, DWORD& used);

    Allocator m_allocate;
    BYTE* m_command = nullptr;
    DWORD m_commandCapacity = 0;
    DWORD m_commandLength = 0;
    DWORD m_commandUsed = 0;
    BYTE* m_response = nullptr;
    DWORD m_responseCapacity = 0;
    DWORD m_responseLength = 0;
    DWORD m_responseUsed = 0;
};
} // namespace pcsc
} // namespace windows
} // namespace trevalk
