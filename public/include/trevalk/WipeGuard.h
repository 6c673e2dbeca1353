// Wipes a buffer that held key material when the scope ends, however it ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trevalk
{

/// Overwrites the bytes of a text, a byte vector or a raw buffer with zeros
/// (through the platform's SecureZeroMemory) when the guard is destroyed, on
/// every way out of the scope. A text or vector is wiped as long as it is at
/// that moment (its size(), not its capacity); its size is left as it is.
/// The guarded object must outlive the guard. Not copyable.
///
///   std::string typed = response.getSessionKey();
///   const WipeGuard wipeTyped(typed);
class WipeGuard
{
public:
    explicit WipeGuard(std::string& text) : mText(&text) {}
    explicit WipeGuard(std::vector<unsigned char>& bytes) : mBytes(&bytes) {}
    /// size bytes at buffer (buffer may be null when size is 0).
    WipeGuard(void* buffer, std::size_t size) : mBuffer(buffer), mSize(size) {}
    ~WipeGuard();

    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    std::string* mText = nullptr;
    std::vector<unsigned char>* mBytes = nullptr;
    void* mBuffer = nullptr;
    std::size_t mSize = 0;
};

} // namespace trevalk
