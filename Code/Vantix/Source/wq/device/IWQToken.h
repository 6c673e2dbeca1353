// The driver's view of one token.
#pragma once

#include "wq/VantixException.h"

#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class IWQToken
{
public:
    /// The token answered with a non-zero status: the message is the status
    /// text, the status code the status byte (1-255).
    class Exception : public VantixException
    {
    public:
        Exception(const std::string& message, int statusCode);
        Exception(const Exception& other);
        Exception& operator=(const Exception& other) = default;
        virtual ~Exception() noexcept;

        int getStatusCode() const;

    private:
        int mStatusCode;
    };

    virtual ~IWQToken() {}
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
