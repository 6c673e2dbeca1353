// The driver's source of link keys for the detector: the stored key, or a new
// one derived from the session key that the user types in the tray program.
#pragma once

#include "VantixDetector.h"

#include <trevalk/Logger.h>

#include <string>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

/// Keeps no state between calls: each call opens its own key-store handles
/// and, for a new key, its own pipe connection. Called on the detector's
/// service thread, one call at a time. Key material is never logged; the
/// buffers of this class that held it are wiped.
class VantixSessionKeyCallback : public trevalk::Smartcard::VantixDetector::SessionKeyCallback
{
public:
    VantixSessionKeyCallback();
    ~VantixSessionKeyCallback() override;

    /// The link key stored under "TVVANTIXSESSIONKEY". Throws
    /// NCryptPersistentAES256Key::KeyNotFoundException when none is stored,
    /// InternalErrorException when the key store fails.
    std::string loadSessionKey() override;

    /// Asks the tray program for the session key that the token displays
    /// (a session-key query naming "tvVantix", answered with the typed text,
    /// empty when the user cancelled), derives the link key from it with the
    /// token's BLE name as salt, stores it under "TVVANTIXSESSIONKEY" and
    /// returns it. Waits without a time limit while the dialog is open.
    /// Throws the channel's exceptions (no tray program: IOException "named
    /// pipe not available" after about 5 s; an error answer:
    /// ErrorResponseException "remote error") and InvalidDataException for an
    /// answer that is no session-key response; the stored key is then
    /// unchanged. A key that cannot be stored is still returned (the failure
    /// is logged), so the key the user typed is not lost.
    std::string syncSessionKey(const std::string& name) override;

private:
    Logger mLogger;
};

} // namespace pcsc
} // namespace windows
} // namespace trevalk
