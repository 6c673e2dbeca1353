/*
 * Keeps key bytes in a vector and wipes them with SecureZeroMemory before the vector lets them go:
 * on clear, on destruction and before an assignment replaces them. A move leaves the source empty
 * rather than in an unspecified moved-from state.
 */
#include "SecureBytes.h"

#include "winbase_mem.h"

#include <utility>

namespace trevalk
{
namespace platform
{

SecureBytes::SecureBytes() {}

SecureBytes::SecureBytes(std::size_t count) : mBytes(count, 0) {}

SecureBytes::SecureBytes(const BYTE* data, std::size_t count) : mBytes(data, data + count) {}

SecureBytes::SecureBytes(const SecureBytes& other) : mBytes(other.mBytes) {}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : mBytes(std::move(other.mBytes))
{
    other.mBytes.clear();
}

SecureBytes& SecureBytes::operator=(const SecureBytes& other)
{
    // Without this check, self-assignment would wipe the very bytes it is about to copy.
    if (this != &other)
    {
        clear();
        mBytes = other.mBytes;
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other)
    {
        clear();
        mBytes = std::move(other.mBytes);
        other.mBytes.clear();
    }
    return *this;
}

SecureBytes::~SecureBytes()
{
    clear();
}

void SecureBytes::clear()
{
    SecureZeroMemory(mBytes.data(), mBytes.size());
    mBytes.clear();
}

} // namespace platform
} // namespace trevalk
