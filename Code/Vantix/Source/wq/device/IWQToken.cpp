/*
 * Holds the token's status exception: the base message plus the status byte, kept through copies.
 */
#include "wq/device/IWQToken.h"

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

IWQToken::Exception::Exception(const std::string& message, int statusCode)
    : VantixException(message), mStatusCode(statusCode)
{
}

// Copies the status code along with the base message, so that a copy thrown again keeps it.
IWQToken::Exception::Exception(const Exception& other)
    : VantixException(other), mStatusCode(other.mStatusCode)
{
}

IWQToken::Exception::~Exception() noexcept {}

int IWQToken::Exception::getStatusCode() const
{
    return mStatusCode;
}

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
