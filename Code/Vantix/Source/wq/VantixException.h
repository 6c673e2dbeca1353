// The token library's errors.
#pragma once

#include <trevalk/Exception.h>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

/// Root of the token library's errors; not thrown by itself.
TREVALK_DECLARE_EXCEPTION(VantixException, trevalk::Exception);

/// The link failed: the command was not sent, no reply came, or the reply was
/// no valid frame.
TREVALK_DECLARE_EXCEPTION(WQCommunicationException, VantixException);

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
