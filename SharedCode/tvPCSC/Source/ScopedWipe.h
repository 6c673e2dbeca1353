// Wipes a buffer that held key material when the scope ends, however it ends.
#pragma once

#include <openssl/crypto.h>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// Overwrites every byte of the container (a std::string or a byte vector)
/// with zeros when the guard is destroyed, in a way that the compiler does
/// not remove; the size is left as it is. The container must outlive the
/// guard.
///
///   std::string typed = response.getSessionKey();
///   ScopedWipe<std::string> wipeTyped(typed);
template <class Container> class ScopedWipe
{
public:
    explicit ScopedWipe(Container& container) : mContainer(container) {}
    ~ScopedWipe()
    {
        if (!mContainer.empty())
            OPENSSL_cleanse(&mContainer[0], mContainer.size());
    }

    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    Container& mContainer;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
