/*
 * Supplies the detector with link keys: loadSessionKey reads the persisted key from the key store,
 * while syncSessionKey asks the tray program over the named pipe for the typed session key,
 * derives the link key from it and the given name, and persists it before returning. Each call
 * creates its own key-store object.
 */
#include "VantixSessionKeyCallback.h"

#include "NCryptPersistentAES256Key.h"
#include "NamedPipeClientServer.h"
#include "SessionKeyDerivation.h"
#include "TrayApplicationMessage.h"

#include <trevalk/Log.h>
#include <trevalk/WipeGuard.h>

#include <exception>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

namespace
{
const char* const kQueryTokenName = "tvVantix";
const wchar_t* const kKeyName = L"TVVANTIXSESSIONKEY";
} // namespace

VantixSessionKeyCallback::VantixSessionKeyCallback() : mLogger("trevalk.pcsc.KW7R")
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::windows::pcsc::VantixSessionKeyCallback::VantixSessionKeyCallback");
}

VantixSessionKeyCallback::~VantixSessionKeyCallback()
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::windows::pcsc::VantixSessionKeyCallback::~VantixSessionKeyCallback");
}

std::string VantixSessionKeyCallback::loadSessionKey()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::VantixSessionKeyCallback::loadSessionKey");
    std::string key = trevalk::Smartcard::NCryptPersistentAES256Key(kKeyName).load();
    TREVALK_LOG(mLogger, 7, "SessionKey :: from Key Store");
    return key;
}

std::string VantixSessionKeyCallback::syncSessionKey(const std::string& name)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::VantixSessionKeyCallback::syncSessionKey");
    std::string typed;
    // Declared outside the inner block so the typed text is wiped when the method returns or
    // throws, after derivation has used it.
    const WipeGuard wipeTyped(typed);
    {
        // The channel lives only in this block, so it is destroyed before the key is derived.
        NamedPipeClientServer channel(NamedPipeClientServer::PIPE_NAME);
        std::string answer =
            channel.transceive(TrayApplicationMessage::QuerySessionKey(kQueryTokenName).serialize());
        // The pipe answer carries the typed text too; it is wiped when the block ends.
        const WipeGuard wipeAnswer(answer);
        typed = TrayApplicationMessage::QuerySessionKeyResponse::parse(answer).getSessionKey();
    }
    TREVALK_LOG(mLogger, 7, "SessionKey :: from User Input");

    std::string key = deriveLinkKey(typed, name);
    TREVALK_LOG(mLogger, 7, "SessionKey :: PBKDF2");

    // The user typed the key that the token shows: a key store that fails
    // must not throw it away, or the user would be asked again and again
    // while the token waits for exactly this key.
    try
    {
        trevalk::Smartcard::NCryptPersistentAES256Key(kKeyName).store(key);
    }
    catch (const std::exception& e)
    {
        TREVALK_LOG(mLogger, 3, std::string("could not store the session key in the key store: ") + e.what());
    }
    return key;
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
