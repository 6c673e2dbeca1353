// Test helper: the driver's derivation of the link key from the key the user
// types, written out again for the tests (PBKDF2-HMAC-SHA256 through Poco).
//
//   const std::string key = trevalk::test::deriveKey("123456", "VTX-0001");
#pragma once

#include <Poco/DigestEngine.h>
#include <Poco/HMACEngine.h>
#include <Poco/PBKDF2Engine.h>
#include <Poco/SHA2Engine.h>

#include <cctype>
#include <string>

namespace trevalk
{
namespace test
{

// Poco's SHA-2 engine here has no block and digest size constants, which its
// HMAC engine needs.
struct Sha256Engine : Poco::SHA2Engine
{
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 32
    };
    Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

/// PBKDF2-HMAC-SHA256 of typed, salted with the token's BLE name, 1024
/// iterations, 16 bytes, as 32 upper-case hexadecimal digits.
inline std::string deriveKey(const std::string& typed, const std::string& name)
{
    Poco::PBKDF2Engine<Poco::HMACEngine<Sha256Engine>> engine(name, 1024, 16);
    engine.update(typed);
    std::string text = Poco::DigestEngine::digestToHex(engine.digest());
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace test
} // namespace trevalk
