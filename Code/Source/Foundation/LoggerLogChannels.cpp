/*
 * Defines the eight combinations of the three output flags, given in the order file, system,
 * console, which is how setLogChannels reads them.
 */
#include <trevalk/LoggerLogChannels.h>

namespace trevalk
{

// Constant-initialised (constexpr constructor), so usable during static
// initialisation of other units.
const Logger::LogChannels Logger::LogChannels::NONE(false, false, false);
const Logger::LogChannels Logger::LogChannels::FILE(true, false, false);
const Logger::LogChannels Logger::LogChannels::SYSTEM(false, true, false);
const Logger::LogChannels Logger::LogChannels::CONSOLE(false, false, true);
const Logger::LogChannels Logger::LogChannels::FILE_SYSTEM(true, true, false);
const Logger::LogChannels Logger::LogChannels::FILE_CONSOLE(true, false, true);
const Logger::LogChannels Logger::LogChannels::SYSTEM_CONSOLE(false, true, true);
// ALL selects every output; NONE makes setLogChannels only remove the current outputs.
const Logger::LogChannels Logger::LogChannels::ALL(true, true, true);

} // namespace trevalk
