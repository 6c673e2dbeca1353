// The framework memory object of one request buffer.
#pragma once

#include "comserver.h"
#include "wudfddi.h"

#include <memory>
#include <vector>

namespace trevalk::platform::framework
{
/// One buffer of a request, exactly as long as the caller gave it. The bytes
/// are shared with the request, so what the driver writes is what the request
/// hands back at completion.
class HostMemory : public com::ComObject<IWDFMemory>
{
public:
    explicit HostMemory(std::shared_ptr<std::vector<BYTE>> buffer);

    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* pBufferSize) override;
    STDMETHODIMP_(SIZE_T) GetSize() override;
    STDMETHODIMP CopyFromBuffer(SIZE_T DestOffset, void* SourceBuffer, SIZE_T NumOfBytesToCopyFrom) override;
    STDMETHODIMP CopyToBuffer(SIZE_T SourceOffset, void* DestinationBuffer,
                              SIZE_T NumOfBytesToCopyTo) override;

private:
    /// S_OK when count bytes from offset lie inside the buffer.
    HRESULT checkRange(SIZE_T offset, const void* other, SIZE_T count) const;

    std::shared_ptr<std::vector<BYTE>> m_buffer;
};
} // namespace trevalk::platform::framework
