// Everything a unit needs to log, trace and throw: include this one header.
//
//   trevalk::Logger mLogger("trevalk.Smartcard.Reader.Vantix");
//   TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::VantixReader::connect");   // one per scope
//   TREVALK_LOG(mLogger, trevalk::Logger::PRIO_DEBUG, "connecting to " + name);
//   TREVALK_DUMP(mLogger, 7, "received", bytes.data(), bytes.size());
//   TREVALK_THROW(mLogger, 7, trevalk::InvalidStateException, "InvalidStateException",
//                 "connection already closed");
//   TREVALK_RETURN(mLogger, "bool", connected);            // logs "returns (bool)connected = true"
//   catch (...) { TREVALK_LOG(mLogger, 3, "transmit failed" + trevalk::currentExceptionSuffix()); }
#pragma once

#include <trevalk/Exception.h>
#include <trevalk/Logger.h>
#include <trevalk/MethodTracer.h>
#include <trevalk/Stringifiable.h>

#include <cstddef>
#include <exception>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace trevalk
{

/// The location text of a log call: the file name without its directories
/// (after the last '/', else after the last '\\', else the whole path),
/// then "(" line ")", e.g. "ServiceTask.cpp(42)".
std::string sourceLocation(const char* file, int line);

/// Whether T is a smart pointer: its get() gives a raw pointer.
template <class T, class = void> struct HasPointerGet : std::false_type
{
};
template <class T>
struct HasPointerGet<T, std::void_t<decltype(std::declval<const T&>().get())>>
    : std::is_pointer<decltype(std::declval<const T&>().get())>
{
};

/// The value as log lines write it: numbers in decimal (character types
/// too), bool as "true"/"false", texts as they are, Stringifiable values by
/// their toString(), pointers, smart pointers and nullptr by the address
/// they hold (0 for none), anything else through its operator<<.
template <class T> std::string toLogText(const T& value)
{
    typedef std::decay_t<T> V;
    if constexpr (std::is_same_v<V, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_enum_v<V>)
        return toLogText(static_cast<std::underlying_type_t<V>>(value));
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
        return std::to_string(static_cast<long long>(value));
    else if constexpr (std::is_integral_v<V>)
        return std::to_string(static_cast<unsigned long long>(value));
    else if constexpr (std::is_array_v<T>)
        return std::string(value);
    else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>)
        return value ? std::string(value) : std::string("(null)");
    else if constexpr (std::is_null_pointer_v<V>)
        return toLogText(static_cast<const void*>(nullptr));
    else if constexpr (std::is_convertible_v<const T&, std::string>)
        return std::string(value);
    else if constexpr (std::is_base_of_v<Stringifiable, V>)
        return value.toString();
    else if constexpr (HasPointerGet<V>::value)
        return toLogText(static_cast<const void*>(value.get()));
    else
    {
        std::ostringstream text;
        text << value;
        return text.str();
    }
}

/// "returns (" type ")" expression " = " value.
template <class T> std::string returnLine(const std::string& type, const char* expression, const T& value)
{
    return "returns (" + type + ")" + expression + " = " + toLogText(value);
}

/// The value text of a result that a log line must not show (key material,
/// or bytes that may carry it): "(not shown, " size " bytes)".
std::string notShownText(std::size_t size);

/// Writes the throw line and throws: if logger passes priority, logs
/// className + ": " + message at priority with location; then throws
/// E(message). className is written as the site wants it on the line
/// ("trevalk::InvalidParameterException" or "InvalidParameterException").
template <class E>
[[noreturn]] void throwLogged(const Logger& logger, int priority, const std::string& location,
                              const std::string& className, const std::string& message)
{
    if (logger.is(priority))
        logger.log(location, className + ": " + message, priority);
    throw E(message);
}

/// The framework-boundary suffix for the exception being handled (call it
/// inside a catch block): " (trevalk::Exception: '" what "')" for the
/// system's own exceptions, " (std::exception: '" what "')" for other
/// standard exceptions, " (unknown exception)" for anything else and when no
/// exception is being handled.
std::string currentExceptionSuffix();
/// The same for a captured exception.
std::string exceptionSuffix(const std::exception_ptr& error);

} // namespace trevalk

/// The location text of the line where it stands ("File.cpp(123)").
#define TREVALK_LOCATION ::trevalk::sourceLocation(__FILE__, __LINE__)

/// Logs text at priority if the logger passes it; text is only evaluated then.
#define TREVALK_LOG(logger, priority, text)                                                                  \
    do                                                                                                       \
    {                                                                                                        \
        const int trevalkLogPriority_ = (priority);                                                          \
        if ((logger).is(trevalkLogPriority_))                                                                \
            (logger).log(TREVALK_LOCATION, (text), trevalkLogPriority_);                                     \
    } while (false)

/// Logs text and a hex dump of length bytes at data if the logger passes priority.
#define TREVALK_DUMP(logger, priority, text, data, length)                                                   \
    do                                                                                                       \
    {                                                                                                        \
        const int trevalkLogPriority_ = (priority);                                                          \
        if ((logger).is(trevalkLogPriority_))                                                                \
            (logger).dump(TREVALK_LOCATION, (text), (data), (length), trevalkLogPriority_);                  \
    } while (false)

/// Opens a MethodTracer at priority 8 for the rest of the scope; name is the
/// qualified function name ("trevalk::ServiceTask::runTask"), a literal.
#define TREVALK_METHOD_TRACER(logger, name)                                                                  \
    ::trevalk::MethodTracer trevalkMethodTracer_((logger), __FILE__, __LINE__, (name), 8)

/// Logs "returns (" type ")" expr " = " value at priority 8 (expr is
/// evaluated only when the logger traces). type is a text: "bool".
#define TREVALK_LOG_RETURN(logger, type, expr)                                                               \
    do                                                                                                       \
    {                                                                                                        \
        if ((logger).is(8))                                                                                  \
            (logger).log(TREVALK_LOCATION, ::trevalk::returnLine((type), #expr, (expr)), 8);                 \
    } while (false)

/// Logs "returns (void)" at priority 8.
#define TREVALK_LOG_RETURN_VOID(logger) TREVALK_LOG((logger), 8, "returns (void)")

/// Evaluates expr once, logs its result line as TREVALK_LOG_RETURN does and
/// returns it.
#define TREVALK_RETURN(logger, type, expr)                                                                   \
    do                                                                                                       \
    {                                                                                                        \
        auto&& trevalkResult_ = (expr);                                                                      \
        if ((logger).is(8))                                                                                  \
            (logger).log(TREVALK_LOCATION, ::trevalk::returnLine((type), #expr, trevalkResult_), 8);         \
        return std::forward<decltype(trevalkResult_)>(trevalkResult_);                                       \
    } while (false)

/// Writes the throw line (className ": " message) at priority with the
/// location and throws ExceptionClass(message).
#define TREVALK_THROW(logger, priority, ExceptionClass, className, message)                                  \
    ::trevalk::throwLogged<ExceptionClass>((logger), (priority), TREVALK_LOCATION, (className), (message))
