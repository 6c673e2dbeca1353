// SHA-256 in the shape that Poco's HMACEngine and PBKDF2Engine templates need.
#pragma once

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestEngine.h>

#include <cstddef>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// Poco's HMACEngine needs an engine type with BLOCK_SIZE and DIGEST_SIZE
/// constants, which Poco's own SHA-2 engine lacks; this one forwards every
/// operation to the OpenSSL-backed Poco::Crypto::DigestEngine for "SHA256".
/// One object is used by one thread at a time.
///
///   Poco::PBKDF2Engine<Poco::HMACEngine<SHA256Engine>> pbkdf2(salt, 1024, 16);
class SHA256Engine : public Poco::DigestEngine
{
public:
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 32
    };

    SHA256Engine();
    ~SHA256Engine() override;

    /// 32.
    std::size_t digestLength() const override;
    void reset() override;
    /// The digest of everything since the last reset; the engine starts over.
    const Poco::DigestEngine::Digest& digest() override;

protected:
    void updateImpl(const void* data, std::size_t length) override;

private:
    Poco::Crypto::DigestEngine mEngine;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
