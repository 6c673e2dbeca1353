// COM task memory and StringFromCLSID.
#include "../Text/GuidText.h"

#include "combaseapi.h"
#include "windows.h"

#include <cstdlib>
#include <string>

LPVOID CoTaskMemAlloc(SIZE_T cb)
{
    // malloc(0) may return null, which a caller would take as failure; asking for one byte gives a
    // zero-size request a real pointer.
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr)
        return E_INVALIDARG;
    const std::string text = trevalk::platform::guidText(rclsid, true);
    // One extra WCHAR holds the terminator written after the loop.
    auto* wide = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (wide == nullptr)
    {
        *lplpsz = nullptr;
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
        wide[i] = static_cast<WCHAR>(text[i]);
    wide[text.size()] = 0;
    *lplpsz = wide;
    return S_OK;
}
