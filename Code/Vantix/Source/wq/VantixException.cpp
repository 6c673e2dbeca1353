#include "wq/VantixException.h"

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

TREVALK_IMPLEMENT_EXCEPTION(VantixException, trevalk::Exception)
TREVALK_IMPLEMENT_EXCEPTION(WQCommunicationException, VantixException)

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
