/*
 * Presents a request buffer shared with the request as framework memory; each copy is checked
 * against the buffer's size.
 */
#include "HostMemory.h"

#include <cstring>

namespace trevalk::platform::framework
{
HostMemory::HostMemory(std::shared_ptr<std::vector<BYTE>> buffer) : m_buffer(std::move(buffer)) {}

void* HostMemory::GetDataBuffer(SIZE_T* pBufferSize)
{
    if (pBufferSize != nullptr)
        *pBufferSize = m_buffer->size();
    return m_buffer->data();
}

SIZE_T HostMemory::GetSize()
{
    return m_buffer->size();
}

HRESULT HostMemory::checkRange(SIZE_T offset, const void* other, SIZE_T count) const
{
    if (other == nullptr && count != 0)
        return E_INVALIDARG;
    const SIZE_T size = m_buffer->size();
    // Tests offset first so that size - offset cannot wrap. For size 8, offset 6 and count 3, 3 >
    // 2 gives ERROR_INSUFFICIENT_BUFFER.
    if (offset > size || count > size - offset)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

HRESULT HostMemory::CopyFromBuffer(SIZE_T DestOffset, void* SourceBuffer, SIZE_T NumOfBytesToCopyFrom)
{
    const HRESULT result = checkRange(DestOffset, SourceBuffer, NumOfBytesToCopyFrom);
    // A zero-byte copy in range succeeds without memcpy, even with a null pointer.
    if (FAILED(result) || NumOfBytesToCopyFrom == 0)
        return result;
    std::memcpy(m_buffer->data() + DestOffset, SourceBuffer, NumOfBytesToCopyFrom);
    return S_OK;
}

HRESULT HostMemory::CopyToBuffer(SIZE_T SourceOffset, void* DestinationBuffer, SIZE_T NumOfBytesToCopyTo)
{
    const HRESULT result = checkRange(SourceOffset, DestinationBuffer, NumOfBytesToCopyTo);
    if (FAILED(result) || NumOfBytesToCopyTo == 0)
        return result;
    std::memcpy(DestinationBuffer, m_buffer->data() + SourceOffset, NumOfBytesToCopyTo);
    return S_OK;
}
} // namespace trevalk::platform::framework
