#include "TransmitBuffers.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace trevalk
{
namespace windows
{
namespace pcsc
{
namespace
{
BYTE* zeroedBlock(size_t size)
{
    return static_cast<BYTE*>(std::calloc(size, 1));
}

// Zero-fills in a way the compiler does not drop before a free.
void wipe(BYTE* buffer, size_t size)
{
    if (buffer == nullptr)
        return;
    volatile BYTE* bytes = buffer;
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}
} // namespace

TransmitBuffers::TransmitBuffers(Allocator allocate)
    : m_allocate(allocate ? std::move(allocate) : Allocator(zeroedBlock))
{
    m_command = m_allocate(INITIAL_CAPACITY);
    m_response = m_allocate(INITIAL_CAPACITY);
    if (m_command == nullptr || m_response == nullptr)
    {
        std::free(m_command);
        std::free(m_response);
        throw std::bad_alloc();
    }
    m_commandCapacity = INITIAL_CAPACITY;
    m_responseCapacity = INITIAL_CAPACITY;
}

TransmitBuffers::~TransmitBuffers()
{
    release(m_command, m_commandCapacity);
    release(m_response, m_responseCapacity);
}

void TransmitBuffers::release(BYTE*& buffer, DWORD capacity)
{
    wipe(buffer, capacity);
    std::free(buffer);
    buffer = nullptr;
}

DWORD TransmitBuffers::capacityFor(size_t inputSize)
{
    // Computed in size_t on inputs up to LONGEST_INPUT, so neither the rounding
    // nor the header can wrap the 32-bit capacity.
    const size_t rounded = (inputSize + 127) / 128 * 128;
    return static_cast<DWORD>(rounded + HEADER_LENGTH);
}

TransmitBuffers::Growth TransmitBuffers::reserve(size_t inputSize)
{
    if (inputSize > LONGEST_INPUT)
        return Growth::TooLarge;
    if (inputSize <= m_commandCapacity)
        return Growth::Enough;
    const DWORD capacity = capacityFor(inputSize);
    BYTE* command = m_allocate(capacity);
    if (command == nullptr)
        return Growth::CommandFailed;
    BYTE* response = m_allocate(capacity);
    if (response == nullptr)
    {
        std::free(command);
        return Growth::ResponseFailed;
    }
    release(m_command, m_commandCapacity);
    release(m_response, m_responseCapacity);
    m_command = command;
    m_commandCapacity = capacity;
    m_commandLength = 0;
    m_response = response;
    m_responseCapacity = capacity;
    m_responseLength = 0;
    return Growth::Enough;
}

void TransmitBuffers::clearCommand()
{
    wipe(m_command, m_commandCapacity);
    m_commandLength = 0;
}

void TransmitBuffers::clearResponse()
{
    wipe(m_response, m_responseCapacity);
    m_responseLength = 0;
}

void TransmitBuffers::clear()
{
    clearCommand();
    clearResponse();
}
} // namespace pcsc
} // namespace windows
} // namespace trevalk
