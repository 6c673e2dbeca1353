#include "SessionKeyDerivation.h"

#include "Foundation/StringFunctions.h"
#include "SHA256Engine.h"

#include <Poco/HMACEngine.h>
#include <Poco/PBKDF2Engine.h>

#include "winbase_mem.h"

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
const unsigned kIterations = 1024;
const unsigned kDerivedBytes = 16;
} // namespace

std::string deriveLinkKey(const std::string& typedText, const std::string& tokenName)
{
    Poco::PBKDF2Engine<Poco::HMACEngine<SHA256Engine>> pbkdf2(tokenName, kIterations, kDerivedBytes);
    pbkdf2.update(typedText);
    // The engine's own result buffer (not a const object, so it may be
    // written through): wiped once the text is made.
    Poco::DigestEngine::Digest& derived = const_cast<Poco::DigestEngine::Digest&>(pbkdf2.digest());
    // Reserved whole, so that no reallocation leaves digits behind.
    std::string text;
    text.reserve(2 * derived.size());
    for (const unsigned char byte : derived)
        appendHexByte(text, byte);
    SecureZeroMemory(derived.data(), derived.size());
    return text;
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
