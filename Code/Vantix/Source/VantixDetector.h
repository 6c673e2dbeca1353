// The token library's entry for finding tokens: it scans for the token, sets
// it up with its session key and tells its observers when it connects and
// disconnects.
#pragma once

#include <Poco/SharedPtr.h>

#include <memory>
#include <string>

namespace trevalk
{
namespace Smartcard
{

/// Finds tokens about once a second on a thread of its own, once started.
/// Observers and the session-key callback may be registered before or after
/// start(). There is no stop: destroying the detector stops it, and waits for
/// the current scan, which includes a handshake that may be waiting for the
/// user's session key.
///
///   VantixDetector detector;                    // or VantixDetector detector(fallbackKey);
///   detector.addTokenObserver(new MyObserver);
///   detector.setSessionKeyCallback(new MyKeys);
///   detector.start();
///
/// Every operation throws PrivateImplementationNotFoundException "internal
/// implementation object is null" when the implementation is missing.
class VantixDetector
{
public:
    /// Hears when a token has connected and is ready, and when its connection
    /// is lost. Called on a thread of the detector's callback pool, with none
    /// of the detector's locks held, possibly on several threads at once; what
    /// it throws ends only that one call.
    class Observer
    {
    public:
        virtual ~Observer();
        virtual void handleNewToken() = 0;
        virtual void handleRemovedToken() = 0;
    };

    /// Supplies the link key text (32 characters). Called on the detector's
    /// service thread while the detector holds the callback's lock, so it must
    /// not call setSessionKeyCallback itself.
    class SessionKeyCallback
    {
    public:
        virtual ~SessionKeyCallback();
        /// The stored link key. A trevalk::Exception (no key stored) counts as
        /// no key.
        virtual std::string loadSessionKey() = 0;
        /// A new link key for the token with this (BLE friendly) name, after the
        /// token refused the stored one. A trevalk::Exception is logged; the
        /// handshake then goes on with the fallback key if the detector has
        /// one, and stops until the next scan if it has none.
        virtual std::string syncSessionKey(const std::string& name) = 0;
    };

    class Impl;

    /// A detector without a fallback session key.
    VantixDetector();
    /// A detector that uses fallbackSessionKey when syncSessionKey fails. The
    /// key is kept in memory only, never logged. Throws
    /// InvalidParameterException unless it has 32 characters.
    explicit VantixDetector(const std::string& fallbackSessionKey);
    /// Stops the detector (see the class comment), then releases it.
    virtual ~VantixDetector();

    VantixDetector(const VantixDetector&) = delete;
    VantixDetector& operator=(const VantixDetector&) = delete;

    /// Appends observer (the same one may be added more than once; each entry
    /// is called). NullPointerException "observer is null" for an empty pointer.
    void addTokenObserver(Poco::SharedPtr<Observer> observer);
    /// Replaces the session-key callback; waits while a session-key call is
    /// open. NullPointerException "sessionKeyCallback is null" for an empty
    /// pointer.
    void setSessionKeyCallback(Poco::SharedPtr<SessionKeyCallback> callback);
    /// Starts the detector task unless it runs already.
    void start();

private:
    Impl& impl() const;

    std::unique_ptr<Impl> mImpl;
};

} // namespace Smartcard
} // namespace trevalk
