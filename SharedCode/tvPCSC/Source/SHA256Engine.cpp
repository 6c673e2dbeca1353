/*
 * Forwards each DigestEngine operation to a Poco::Crypto::DigestEngine made for "SHA256". The
 * wrapper keeps no state beyond that member, so its length, reset and digest are that engine's.
 */
#include "SHA256Engine.h"

namespace trevalk
{
namespace windows
{
namespace pcsc
{

SHA256Engine::SHA256Engine() : mEngine("SHA256") {}

SHA256Engine::~SHA256Engine() {}

std::size_t SHA256Engine::digestLength() const
{
    return mEngine.digestLength();
}

void SHA256Engine::reset()
{
    mEngine.reset();
}

const Poco::DigestEngine::Digest& SHA256Engine::digest()
{
    return mEngine.digest();
}

void SHA256Engine::updateImpl(const void* data, std::size_t length)
{
    mEngine.update(data, length);
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
