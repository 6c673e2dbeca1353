/*
 * Keeps the flag byte it was built with and returns it unchanged on request.
 */
#include "VantixReaderConfig.h"

namespace trevalk
{
namespace Smartcard
{

VantixReaderConfig::VantixReaderConfig(char value) : mValue(value) {}

VantixReaderConfig::~VantixReaderConfig() {}

char VantixReaderConfig::getValue() const
{
    return mValue;
}

} // namespace Smartcard
} // namespace trevalk
