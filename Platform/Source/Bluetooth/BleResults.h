// The results that the parts of a BLE device handle give for a link that is
// not there, a request that was not answered, a handle that was closed, an
// answer that makes no sense and an attribute that discovery did not find.
#pragma once

#include "windows.h"

namespace trevalk
{
namespace platform
{
namespace ble
{

const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
const HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
const HRESULT kAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
const HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

} // namespace ble
} // namespace platform
} // namespace trevalk
