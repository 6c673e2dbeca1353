// The system's exception hierarchy: every error that the system's own code
// raises is one of these classes. Each carries only its message text.
#pragma once

#include <exception>
#include <string>

namespace trevalk
{

/// Root of all of the system's own errors. Thrown by value with the bare
/// message; what() stays valid as long as the exception object lives.
class Exception : public std::exception
{
public:
    explicit Exception(const std::string& message);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    virtual ~Exception() noexcept;

    const char* what() const noexcept override;

    /// A copy of the message, for passing a caught error's text on.
    std::string getMessage() const;

private:
    std::string mMessage;
};

#define TREVALK_DECLARE_EXCEPTION(CLASS, BASE)                                                               \
    class CLASS : public BASE                                                                                \
    {                                                                                                        \
    public:                                                                                                  \
        explicit CLASS(const std::string& message);                                                          \
        CLASS(const CLASS& other);                                                                           \
        CLASS& operator=(const CLASS& other) = default;                                                      \
        virtual ~CLASS() noexcept;                                                                           \
    }

/// A required object or pointer is missing.
TREVALK_DECLARE_EXCEPTION(NullPointerException, Exception);
/// An internal step failed.
TREVALK_DECLARE_EXCEPTION(InternalErrorException, Exception);
/// A facade's private implementation is missing.
TREVALK_DECLARE_EXCEPTION(PrivateImplementationNotFoundException, InternalErrorException);
/// An operation the implementation does not offer.
TREVALK_DECLARE_EXCEPTION(NotSupportedException, Exception);
/// A device (such as a configured log file) that cannot be used.
TREVALK_DECLARE_EXCEPTION(InvalidDeviceException, Exception);
/// An operation in the wrong state.
TREVALK_DECLARE_EXCEPTION(InvalidStateException, Exception);
/// A wait ran out.
TREVALK_DECLARE_EXCEPTION(TimeoutException, Exception);
/// An activity was cancelled.
TREVALK_DECLARE_EXCEPTION(CanceledException, Exception);
/// A buffer or field of the wrong size.
TREVALK_DECLARE_EXCEPTION(LengthException, Exception);
/// A bad argument.
TREVALK_DECLARE_EXCEPTION(InvalidParameterException, Exception);
/// A pipe or system I/O call failed.
TREVALK_DECLARE_EXCEPTION(IOException, Exception);
/// Received or stored bytes that do not parse.
TREVALK_DECLARE_EXCEPTION(InvalidDataException, Exception);

} // namespace trevalk

/// Defines the members that TREVALK_DECLARE_EXCEPTION declares (in a source file,
/// inside the class's namespace).
#define TREVALK_IMPLEMENT_EXCEPTION(CLASS, BASE)                                                             \
    CLASS::CLASS(const std::string& message) : BASE(message) {}                                              \
    CLASS::CLASS(const CLASS& other) : BASE(other) {}                                                        \
    CLASS::~CLASS() noexcept {}
