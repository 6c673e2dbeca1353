/*
 * A base exception holding one message string, which what() and getMessage() both return, followed
 * by the library's exception types.
 */
#include <trevalk/Exception.h>

namespace trevalk
{

Exception::Exception(const std::string& message) : std::exception(), mMessage(message) {}

// The std::exception base is default-constructed; only the message is copied.
Exception::Exception(const Exception& other) : std::exception(), mMessage(other.mMessage) {}

Exception& Exception::operator=(const Exception& other)
{
    mMessage = other.mMessage;
    return *this;
}

Exception::~Exception() noexcept {}

const char* Exception::what() const noexcept
{
    // The pointer stays valid while this object lives and its message is not reassigned.
    return mMessage.c_str();
}

std::string Exception::getMessage() const
{
    return mMessage;
}

// Each line gives a type and its base. PrivateImplementationNotFoundException is the only one
// built on InternalErrorException; all the others derive directly from Exception.
TREVALK_IMPLEMENT_EXCEPTION(NullPointerException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(InternalErrorException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(PrivateImplementationNotFoundException, InternalErrorException)
TREVALK_IMPLEMENT_EXCEPTION(NotSupportedException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(InvalidDeviceException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(InvalidStateException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(TimeoutException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(CanceledException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(LengthException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(InvalidParameterException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(IOException, Exception)
TREVALK_IMPLEMENT_EXCEPTION(InvalidDataException, Exception)

} // namespace trevalk
