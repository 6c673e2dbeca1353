/*
 * Forwards each detector operation to the Impl owned through mImpl; the default destructor
 * destroys that Impl, and destroying the Impl stops the detector task.
 */
#include "VantixDetector.h"

#include "VantixDetectorImpl.h"
#include <trevalk/Exception.h>

namespace trevalk
{
namespace Smartcard
{

VantixDetector::Observer::~Observer() {}

VantixDetector::SessionKeyCallback::~SessionKeyCallback() {}

VantixDetector::VantixDetector() : mImpl(new Impl()) {}

VantixDetector::VantixDetector(const std::string& fallbackSessionKey) : mImpl(new Impl(fallbackSessionKey)) {}

VantixDetector::~VantixDetector() {}

// Every forwarding method calls this, so an empty mImpl becomes an exception instead of a null
// dereference.
VantixDetector::Impl& VantixDetector::impl() const
{
    // The facade does not log.
    if (!mImpl)
        throw PrivateImplementationNotFoundException("internal implementation object is null");
    return *mImpl;
}

void VantixDetector::addTokenObserver(Poco::SharedPtr<Observer> observer)
{
    impl().addTokenObserver(observer);
}

void VantixDetector::setSessionKeyCallback(Poco::SharedPtr<SessionKeyCallback> callback)
{
    impl().setSessionKeyCallback(callback);
}

void VantixDetector::start()
{
    impl().start();
}

} // namespace Smartcard
} // namespace trevalk
