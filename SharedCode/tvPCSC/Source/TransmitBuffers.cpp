/*
 * Owns a command buffer and a response buffer of equal capacity, which reserve grows together.
 * Each buffer tracks a length and a used count, where used is the high-water mark of bytes that
 * may hold data. clear, release and the destructor wipe exactly that used prefix. The allocator
 * can be replaced, but every block is freed with std::free.
 */
#include "TransmitBuffers.h"

#include "winbase_mem.h"

#include <algorithm>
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
    // calloc hands out zeroed memory, so bytes beyond any used mark start as zeros.
    return static_cast<BYTE*>(std::calloc(size, 1));
}
} // namespace

TransmitBuffers::TransmitBuffers(Allocator allocate)
    : m_allocate(allocate ? std::move(allocate) : Allocator(zeroedBlock))
{
    m_command = m_allocate(INITIAL_CAPACITY);
    m_response = m_allocate(INITIAL_CAPACITY);
    // If either allocation fails, both are freed (std::free ignores null) and the constructor
    // throws, so no half-built object remains.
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
    release(m_command, m_commandUsed);
    release(m_response, m_responseUsed);
}

void TransmitBuffers::release(BYTE*& buffer, DWORD& used)
{
    SecureZeroMemory(buffer, used);
    std::free(buffer);
    buffer = nullptr;
    used = 0;
}

void TransmitBuffers::setCommandLength(DWORD length)
{
    m_commandLength = length;
    // used only grows, and stops at the capacity. For example, used 100 with length 40 stays 100,
    // so a later wipe still covers a longer earlier command.
    m_commandUsed = std::min(std::max(m_commandUsed, length), m_commandCapacity);
}

void TransmitBuffers::setResponseLength(DWORD length)
{
    m_responseLength = length;
    // In 64 bits: a length near the 32-bit limit cannot wrap past the header.
    const unsigned long long used = static_cast<unsigned long long>(length) + HEADER_LENGTH;
    m_responseUsed = static_cast<DWORD>(
        std::min<unsigned long long>(std::max<unsigned long long>(m_responseUsed, used), m_responseCapacity));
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
    // Both new blocks are obtained before the old ones are released, so any failure leaves the
    // existing buffers and their contents untouched.
    BYTE* command = m_allocate(capacity);
    if (command == nullptr)
        return Growth::CommandFailed;
    BYTE* response = m_allocate(capacity);
    if (response == nullptr)
    {
        std::free(command);
        return Growth::ResponseFailed;
    }
    // Old contents are wiped and freed, not copied. After growth both buffers are empty, with used
    // and length at zero.
    release(m_command, m_commandUsed);
    release(m_response, m_responseUsed);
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
    SecureZeroMemory(m_command, m_commandUsed);
    m_commandUsed = 0;
    m_commandLength = 0;
}

void TransmitBuffers::clearResponse()
{
    SecureZeroMemory(m_response, m_responseUsed);
    m_responseUsed = 0;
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
