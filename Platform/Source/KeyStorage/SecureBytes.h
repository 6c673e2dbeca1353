// A byte buffer for key material: its bytes are wiped when it is cleared,
// overwritten or destroyed.
#pragma once

#include "wintypes.h"

#include <cstddef>
#include <vector>

namespace trevalk
{
namespace platform
{

/// Owns a fixed number of bytes (set when it is made; there is no resize, so
/// no reallocation leaves an unwiped copy behind). Copies are wiped too.
class SecureBytes
{
public:
    SecureBytes();
    /// count zero bytes.
    explicit SecureBytes(std::size_t count);
    /// A copy of count bytes at data.
    SecureBytes(const BYTE* data, std::size_t count);
    SecureBytes(const SecureBytes& other);
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes();

    BYTE* data() { return mBytes.data(); }
    const BYTE* data() const { return mBytes.data(); }
    std::size_t size() const { return mBytes.size(); }
    bool empty() const { return mBytes.empty(); }

    /// Wipes the bytes and leaves the buffer empty.
    void clear();

private:
    std::vector<BYTE> mBytes;
};

} // namespace platform
} // namespace trevalk
