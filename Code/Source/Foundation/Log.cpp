/*
 * Builds the short texts that log lines use: a file name with a line number, a note in place of
 * hidden data, and a suffix naming an exception.
 */
#include <trevalk/Log.h>

#include <cstring>

namespace trevalk
{

std::string sourceLocation(const char* file, int line)
{
    const char* name = file != nullptr ? file : "";
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    else if (const char* backslash = std::strrchr(name, '\\'))
        name = backslash + 1;
    return std::string(name) + "(" + std::to_string(line) + ")";
}

std::string notShownText(std::size_t size)
{
    return "(not shown, " + std::to_string(size) + " bytes)";
}

std::string exceptionSuffix(const std::exception_ptr& error)
{
    // Rethrowing is how the kind of an exception_ptr is read. trevalk::Exception is caught first
    // because it derives from std::exception.
    if (!error)
        return " (unknown exception)";
    try
    {
        std::rethrow_exception(error);
    }
    catch (const Exception& e)
    {
        return std::string(" (trevalk::Exception: '") + e.what() + "')";
    }
    catch (const std::exception& e)
    {
        return std::string(" (std::exception: '") + e.what() + "')";
    }
    catch (...)
    {
        return " (unknown exception)";
    }
}

std::string currentExceptionSuffix()
{
    // Outside a catch block this gives " (unknown exception)".
    return exceptionSuffix(std::current_exception());
}

} // namespace trevalk
