// The one guard of the stand-ins' C interfaces: no C++ exception leaves a
// call. Memory running out (std::bad_alloc, or any other exception of the
// stand-in's own work) fails the call as Windows fails it when memory is
// short: its failure value, with ERROR_NOT_ENOUGH_MEMORY.
#pragma once

#include "windows.h"

namespace trevalk
{
namespace platform
{

/// Runs work, the body of a call, and gives its result; failure with
/// ERROR_NOT_ENOUGH_MEMORY when work throws.
template <class Result, class Work> Result withoutExceptions(Result failure, Work work) noexcept
{
    try
    {
        return work();
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

} // namespace platform
} // namespace trevalk
